"""Reading a shard's log: every whole record is decoded and handed to the shard in order; a
torn end (a write cut short: a record that runs past the end of the file, or zero bytes to
the end, as a file extended but not written leaves) is cut off; any other damage stops the
shard, the last record's included: a whole record whose checksum does not match is not a torn
write but damage to a write that may have been acknowledged, and dropping it would silently
roll that write back on every shard."""

from __future__ import annotations

import json
import zlib
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from morvalen.distributed.log_format import DTYPES, HEAD, MAGIC, RECORD
from morvalen.distributed.log_writer import create, cut


class LogDamagedError(RuntimeError):
    """A shard's log holds a damaged record: a whole record whose checksum does not match, or
    one that cannot be applied. It may hold an acknowledged write, so the shard refuses to
    start rather than lose it; the message names the file and the record's byte offset."""


@dataclass(frozen=True)
class Replayed:
    """What a replay found: the byte offset of the last whole record (-1 when none) and the
    bytes of a torn end that were cut off."""

    last_record: int
    dropped_bytes: int


def decode(payload: bytes) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """The header and arrays of a payload whose checksum matched; ValueError if malformed."""
    if len(payload) < HEAD.size:
        raise ValueError("payload shorter than its header length")
    (head_len,) = HEAD.unpack_from(payload)
    offset = HEAD.size + head_len
    if offset > len(payload):
        raise ValueError("header runs past the payload")
    header = json.loads(payload[HEAD.size:offset].decode())
    if not isinstance(header, dict) or not isinstance(header.get("arrays"), list):
        raise ValueError("header is not an object with an array list")
    arrays = {}
    for item in header.pop("arrays"):
        name, dtype, shape = item
        if dtype not in DTYPES or not all(isinstance(d, int) and d >= 0 for d in shape):
            raise ValueError(f"array {name!r} has dtype {dtype!r} and shape {shape!r}")
        count = int(np.prod(shape, dtype=np.uint64))
        nbytes = count * np.dtype(dtype).itemsize
        if offset + nbytes > len(payload):
            raise ValueError(f"array {name!r} runs past the payload")
        array = np.frombuffer(payload, dtype=dtype, count=count, offset=offset).reshape(shape)
        # An array at an offset that is no multiple of its item size is copied: native code
        # reads its items as aligned values.
        arrays[str(name)] = array if array.flags.aligned else array.copy()
        offset += nbytes
    if offset != len(payload):
        raise ValueError("payload holds bytes after its arrays")
    return header, arrays


def replay(log: Path, apply: Callable[[dict[str, Any], dict[str, np.ndarray]], None]) -> Replayed:
    """Applies every whole record of the log in order; cuts a torn last record off the file.
    A log shorter than its magic (new, or its creation cut short) is started afresh."""
    size = log.stat().st_size if log.exists() else 0
    if size < len(MAGIC):
        create(log)
        return Replayed(-1, size)
    last_record = -1
    with open(log, "rb") as f:
        if f.read(len(MAGIC)) != MAGIC:
            raise LogDamagedError(f"{log}: not a shard log (bad magic)")
        offset = len(MAGIC)
        while offset < size:
            head = f.read(RECORD.size)
            if len(head) < RECORD.size or _zeros_to_end(f, head):
                break  # torn: the record header itself is cut, or nothing but zeros follow
            length, crc = RECORD.unpack(head)
            end = offset + RECORD.size + length
            if end > size:
                break  # torn: the payload is cut
            payload = f.read(length)
            if length == 0 or zlib.crc32(payload) != crc:
                later = f"and {size - end} bytes of later records follow it" if end < size else "and is the last one"
                raise LogDamagedError(
                    f"{log}: the record at byte {offset} is damaged ({'empty' if length == 0 else 'checksum mismatch'}) "
                    f"{later}; refusing to start the shard rather than lose a write that may have been "
                    f"acknowledged (truncating the file to {offset} bytes drops that record and every later one)"
                )
            try:
                apply(*decode(payload))
            except (ValueError, KeyError, TypeError) as exc:
                raise LogDamagedError(f"{log}: the record at byte {offset} cannot be applied: {exc}") from None
            last_record = offset
            offset = end
    if offset < size:
        cut(log, offset)
    return Replayed(last_record, size - offset)


def _zeros_to_end(f: Any, head: bytes) -> bool:
    """Whether head and every byte after it in f are zero; leaves f where it was."""
    if any(head):
        return False
    at = f.tell()
    while chunk := f.read(1 << 16):
        if any(chunk):
            f.seek(at)
            return False
    f.seek(at)
    return True
