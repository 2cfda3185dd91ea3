"""Writing a shard's log: records encoded in the format of log_format, appended and synced
before a write is acknowledged, and taken back out when the write is not applied."""

from __future__ import annotations

import json
import os
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from morvalen.distributed.files import fsync_dir
from morvalen.distributed.log_format import DTYPES, HEAD, MAGIC, MAX_PAYLOAD, RECORD


def encode(header: dict[str, Any], arrays: dict[str, np.ndarray]) -> list[bytes | memoryview]:
    """One record as buffers to write back to back (the arrays are not copied)."""
    descr = []
    blobs: list[bytes | memoryview] = []
    for name, a in arrays.items():
        a = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("<"))
        if a.dtype.str not in DTYPES:
            raise TypeError(f"log arrays cannot hold dtype {a.dtype.str}")
        descr.append([name, a.dtype.str, list(a.shape)])
        blobs.append(memoryview(a).cast("B"))
    head = json.dumps({**header, "arrays": descr}, separators=(",", ":")).encode()
    parts: list[bytes | memoryview] = [HEAD.pack(len(head)), head, *blobs]
    crc = 0
    length = 0
    for p in parts:
        crc = zlib.crc32(p, crc)
        length += len(p) if isinstance(p, bytes) else p.nbytes
    if length > MAX_PAYLOAD:
        raise OverflowError("a log record holds at most 4 GiB: add fewer rows per call")
    return [RECORD.pack(length, crc), *parts]


def cut(path: Path, offset: int) -> None:
    """Cuts a log file back to offset and syncs it."""
    os.truncate(path, offset)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def create(path: Path) -> None:
    """A new empty log (the magic alone), synced with its folder."""
    with open(path, "wb") as f:
        f.write(MAGIC)
        f.flush()
        os.fsync(f.fileno())
    fsync_dir(path.parent)


class LogWriter:
    """Appends records to an existing log; every append is synced before it returns."""

    def __init__(self, path: Path) -> None:
        self._fd = os.open(path, os.O_WRONLY | os.O_APPEND)

    def append(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> int:
        """Writes and syncs one record; returns its byte offset. A record that cannot be
        written whole (the disk is full, say) is cut off again before the error is raised, so
        that the log ends with its last whole record and takes the next append."""
        buffers = encode(header, arrays)
        offset = os.lseek(self._fd, 0, os.SEEK_END)
        try:
            for buf in buffers:
                view = memoryview(buf).cast("B")
                while view.nbytes:
                    view = view[os.write(self._fd, view):]
            os.fsync(self._fd)
        except BaseException:
            self.truncate(offset)
            raise
        return offset

    def truncate(self, offset: int) -> None:
        """Cuts the log back to offset (the start of a record) and syncs it."""
        os.ftruncate(self._fd, offset)
        os.fsync(self._fd)

    def size(self) -> int:
        return os.fstat(self._fd).st_size if self._fd >= 0 else 0

    def close(self) -> None:
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
