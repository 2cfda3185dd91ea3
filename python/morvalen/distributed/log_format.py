"""The format of a shard's log, shared by its reader and its writer.

File: 8 magic bytes, then records. Record: u32 payload length, u32 CRC-32 of the payload,
payload. Payload: u32 header length, header (JSON, UTF-8), then the arrays named in the
header's "arrays" list ([name, dtype, shape]) back to back, raw little-endian bytes. A
record holds data only: nothing in the log is ever executed.

Strings travel as two arrays: the UTF-8 bytes of all strings back to back (uint8) and the
end offset of each (uint64).
"""

from __future__ import annotations

import struct

import numpy as np

MAGIC = b"MVSHLOG\x01"
RECORD = struct.Struct("<II")  # payload length, CRC-32 of the payload
HEAD = struct.Struct("<I")  # header length
DTYPES = {"<f4", "<u4", "<u8", "|u1"}  # every array a record may hold
MAX_PAYLOAD = 0xFFFFFFFF


def pack_strings(values: list[str], name: str) -> tuple[np.ndarray, np.ndarray]:
    """UTF-8 bytes of all strings back to back, and the end offset of each."""
    encoded = []
    for i, v in enumerate(values):
        try:
            encoded.append(v.encode())
        except UnicodeEncodeError as exc:
            raise ValueError(f"{name}[{i}] is not valid text (cannot be encoded as UTF-8: {exc.reason})") from None
    ends = np.cumsum([len(b) for b in encoded], dtype=np.uint64)
    return np.frombuffer(b"".join(encoded), dtype=np.uint8), ends


def select_strings(packed: tuple[np.ndarray, np.ndarray], idx: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The packed strings of rows idx (ascending), packed again."""
    blob, ends = packed
    starts = np.concatenate(([0], ends[:-1])).astype(np.uint64)
    pieces = [blob[int(starts[i]):int(ends[i])] for i in idx.tolist()]
    lengths = np.array([p.size for p in pieces], dtype=np.uint64)
    data = np.concatenate(pieces) if pieces else np.empty(0, dtype=np.uint8)
    return data.astype(np.uint8, copy=False), np.cumsum(lengths, dtype=np.uint64)


def unpack_strings(blob: np.ndarray, ends: np.ndarray) -> list[str]:
    data = blob.tobytes()
    out = []
    start = 0
    for end in ends.tolist():
        out.append(data[start:end].decode())
        start = end
    return out
