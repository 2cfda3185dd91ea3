"""morvalen.distributed: one engine's chunks spread over Ray actors, answering as one engine.

A ``ShardedEngine`` is a coordinator in the calling process and ``shards`` Ray actors, each
holding one ``morvalen.Engine`` and its files under ``path/shard-<i>/``.

Ids. The coordinator hands out global ids in order, exactly as one engine would, and chunk g
lives on shard ``g % shards`` as its local id ``g // shards``. Local ids keep the order of
global ids within a shard, so a shard's ties by local id are ties by global id. Edges are
stored on the shard that owns their source, with both ends as global ids.

Queries. A fused query is computed as one engine computes it: the vector list is the global
ranking of the shards' best 2 x top_k hits (merged by distance, ties by id); the keyword list
is BM25 with corpus-wide statistics (a first round sums document count, total length and
the query terms' document frequencies over the shards, a second scores every shard with
them); the graph step asks every shard for the one-hop targets of the seeds it owns; and
``morvalen.fuse`` adds the terms with the engine's own float arithmetic.

Durability. Each shard writes every batch it accepts to an append-only log beside its
snapshot, and fsyncs it before the coordinator acknowledges the call. A record is length +
CRC-32 + a JSON header + raw little-endian arrays (data only: nothing in the log is ever
executed). A shard actor that dies is restarted by Ray and rebuilds its engine from the
snapshot and the log; a torn last record (a write cut short) is dropped. ``save`` writes a
new snapshot generation and starts an empty log. A write that reached only some of its
shards (a shard lost for good during the call) is never acknowledged: the coordinator then
refuses further writes, and the next ``open`` rolls that write back on the shards that have
it, so every write is on all of its shards or on none.
"""

from __future__ import annotations

import ctypes
import fcntl
import json
import operator
import os
import struct
import threading
import time
import zlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import morvalen
from morvalen import EdgeType, Engine, Modality, _count, _edge_codes, _strings

try:
    import ray
    from ray.exceptions import RayActorError
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "morvalen.distributed needs Ray: install the extra, e.g. pip install 'morvalen-py[distributed]'"
    ) from exc

__all__ = ["ShardedEngine", "ShardUnavailableError", "NodeRecord", "LogDamagedError"]

FORMAT = 1
MANIFEST = "manifest.json"
_KIND = "morvalen-sharded"
_MAX_NODES = 0xFFFFFFFF  # ids are uint32 and the all-ones id is never valid
_DASH = " \u2014 "  # the separator of the engine's error messages


class ShardUnavailableError(RuntimeError):
    """One or more shards did not answer: restarting past the timeout, or gone for good."""

    def __init__(self, shards: Sequence[int], message: str) -> None:
        self.shards = tuple(shards)
        names = ", ".join(str(s) for s in self.shards)
        super().__init__(f"shard{'s' if len(self.shards) > 1 else ''} {names} {message}")


class LogDamagedError(RuntimeError):
    """A shard's log holds a damaged record that is not its last one: acknowledged writes
    follow it, so the shard refuses to start rather than lose them."""


@dataclass(frozen=True)
class NodeRecord:
    """The stored record of a chunk, as ``morvalen.NodeData`` but with its global id."""

    global_id: int
    modality: Modality
    metadata: str


# ---------------------------------------------------------------------------------- files


def _inside(base: Path, name: str) -> Path:
    """base / name, refused when it resolves outside base (a symbolic link, or '..')."""
    path = base / name
    root = base.resolve()
    if not path.resolve().is_relative_to(root):
        raise ValueError(f"{path} resolves outside {root}; refusing to use it")
    return path


def _fsync_dir(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_atomic(path: Path, data: bytes) -> None:
    """Writes a file by a synced temporary and a rename, then syncs the folder."""
    temp = path.with_name(path.name + ".tmp")
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    _fsync_dir(path.parent)


def _resident_bytes() -> int:
    """Resident memory of this process (0 where /proc is missing)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return 0


def _write_all(fd: int, buffers: list[bytes | memoryview]) -> None:
    for buf in buffers:
        view = memoryview(buf).cast("B")
        while view.nbytes:
            view = view[os.write(fd, view):]


# ---------------------------------------------------------------------------------- log records
#
# File: 8 magic bytes, then records. Record: u32 payload length, u32 CRC-32 of the payload,
# payload. Payload: u32 header length, header (JSON, UTF-8), then the arrays named in the
# header's "arrays" list ([name, dtype, shape]) back to back, raw little-endian bytes.

_LOG_MAGIC = b"MVSHLOG\x01"
_RECORD = struct.Struct("<II")
_HEAD = struct.Struct("<I")
_DTYPES = {"<f4", "<u4", "<u8", "|u1"}  # every array a record may hold


def _encode(header: dict[str, Any], arrays: dict[str, np.ndarray]) -> list[bytes | memoryview]:
    descr = []
    blobs: list[bytes | memoryview] = []
    for name, a in arrays.items():
        a = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("<"))
        if a.dtype.str not in _DTYPES:
            raise TypeError(f"log arrays cannot hold dtype {a.dtype.str}")
        descr.append([name, a.dtype.str, list(a.shape)])
        blobs.append(memoryview(a).cast("B"))
    head = json.dumps({**header, "arrays": descr}, separators=(",", ":")).encode()
    parts: list[bytes | memoryview] = [_HEAD.pack(len(head)), head, *blobs]
    crc = 0
    length = 0
    for p in parts:
        crc = zlib.crc32(p, crc)
        length += len(p) if isinstance(p, bytes) else p.nbytes
    if length > 0xFFFFFFFF:
        raise OverflowError("a log record holds at most 4 GiB: add fewer rows per call")
    return [_RECORD.pack(length, crc), *parts]


def _decode(payload: bytes) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """The header and arrays of a payload whose checksum matched; ValueError if malformed."""
    if len(payload) < _HEAD.size:
        raise ValueError("payload shorter than its header length")
    (head_len,) = _HEAD.unpack_from(payload)
    offset = _HEAD.size + head_len
    if offset > len(payload):
        raise ValueError("header runs past the payload")
    header = json.loads(payload[_HEAD.size:offset].decode())
    if not isinstance(header, dict) or not isinstance(header.get("arrays"), list):
        raise ValueError("header is not an object with an array list")
    arrays = {}
    for item in header.pop("arrays"):
        name, dtype, shape = item
        if dtype not in _DTYPES or not all(isinstance(d, int) and d >= 0 for d in shape):
            raise ValueError(f"array {name!r} has dtype {dtype!r} and shape {shape!r}")
        count = int(np.prod(shape, dtype=np.uint64))
        nbytes = count * np.dtype(dtype).itemsize
        if offset + nbytes > len(payload):
            raise ValueError(f"array {name!r} runs past the payload")
        arrays[str(name)] = np.frombuffer(payload, dtype=dtype, count=count, offset=offset).reshape(shape)
        offset += nbytes
    if offset != len(payload):
        raise ValueError("payload holds bytes after its arrays")
    return header, arrays


def _pack_strings(values: list[str], name: str) -> tuple[np.ndarray, np.ndarray]:
    """UTF-8 bytes of all strings back to back, and the end offset of each."""
    encoded = []
    for i, v in enumerate(values):
        try:
            encoded.append(v.encode())
        except UnicodeEncodeError as exc:
            raise ValueError(f"{name}[{i}] is not valid text (cannot be encoded as UTF-8: {exc.reason})") from None
    ends = np.cumsum([len(b) for b in encoded], dtype=np.uint64)
    return np.frombuffer(b"".join(encoded), dtype=np.uint8), ends


def _unpack_strings(blob: np.ndarray, ends: np.ndarray) -> list[str]:
    data = blob.tobytes()
    out = []
    start = 0
    for end in ends.tolist():
        out.append(data[start:end].decode())
        start = end
    return out


# ---------------------------------------------------------------------------------- shard


class _Shard:
    """One shard: a morvalen.Engine, its snapshot generation and its log, in one folder.

    Files: state.json (generation, last sequence number and write), snapshot-<g>.morvalen
    (absent for generation 0), log-<g>.bin and a lock file. The state file is the commit
    point of a save: it names the generation whose snapshot and log make up the shard.
    """

    def __init__(self, directory: str, config: dict[str, Any]) -> None:
        self._dir = Path(directory)
        self._config = config
        self._index = int(config["shard"])
        self._shards = int(config["shards"])
        self._dir.mkdir(exist_ok=True)
        self._lock_fd = self._lock()
        self._fd = -1
        self._open()

    # -- files ----------------------------------------------------------------------------

    def _lock(self) -> int:
        """An exclusive lock on the folder, so two live processes never write one shard. A
        process that just died may still hold it for a moment: wait a little for it."""
        fd = os.open(_inside(self._dir, "lock"), os.O_RDWR | os.O_CREAT, 0o644)
        deadline = time.monotonic() + float(self._config.get("lock_wait", 30.0))
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise RuntimeError(f"{self._dir} is in use by another live shard process") from None
                time.sleep(0.05)

    def _file(self, name: str) -> Path:
        return _inside(self._dir, name)

    def _read_state(self) -> dict[str, Any]:
        path = self._file("state.json")
        if not path.exists():
            return {"format": FORMAT, "generation": 0, "seq": 0, "write": 0, "participants": []}
        state = json.loads(path.read_text())
        for key in ("generation", "seq", "write"):
            if not isinstance(state.get(key), int) or state[key] < 0:
                raise ValueError(f"{path}: {key} must be an int >= 0, got {state.get(key)!r}")
        if state.get("format") != FORMAT:
            raise ValueError(f"{path}: unsupported format {state.get('format')!r}")
        return state

    def _new_engine(self) -> Engine:
        c = self._config
        return Engine(c["dim"], c["M"], c["ef_construction"], c["graph"], c["threads"], c["build"])

    def _open(self) -> None:
        """Builds the engine from the current generation's snapshot and log."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        state = self._read_state()
        self._generation = state["generation"]
        self._seq = state["seq"]
        self._write = state["write"]
        self._participants = list(state.get("participants", []))
        c = self._config
        if self._generation == 0:
            self._engine = self._new_engine()
        else:
            snapshot = self._file(f"snapshot-{self._generation}.morvalen")
            self._engine = Engine.load(snapshot, graph=c["graph"], threads=c["threads"], build=c["build"])
            if self._engine.dim != c["dim"]:
                raise ValueError(f"{snapshot}: dimension {self._engine.dim}, expected {c['dim']}")
        self._log = self._file(f"log-{self._generation}.bin")
        self._last_record = -1  # byte offset of the last record in the log, -1 when none
        self.dropped_bytes = self._replay()
        self._fd = os.open(self._log, os.O_WRONLY | os.O_APPEND)
        self._remove_other_generations()

    def _replay(self) -> int:
        """Applies every whole record of the log; drops a torn last record (cutting the file
        back to the last whole one) and returns the bytes dropped."""
        log = self._log
        size = log.stat().st_size if log.exists() else 0
        if size < len(_LOG_MAGIC):  # new, or its creation was cut short: start it afresh
            with open(log, "wb") as f:
                f.write(_LOG_MAGIC)
                f.flush()
                os.fsync(f.fileno())
            _fsync_dir(self._dir)
            return size
        with open(log, "rb") as f:
            if f.read(len(_LOG_MAGIC)) != _LOG_MAGIC:
                raise LogDamagedError(f"{log}: not a shard log (bad magic)")
            offset = len(_LOG_MAGIC)
            while offset < size:
                head = f.read(_RECORD.size)
                if len(head) < _RECORD.size:
                    break  # torn: the record header itself is cut
                length, crc = _RECORD.unpack(head)
                end = offset + _RECORD.size + length
                if end > size:
                    break  # torn: the payload is cut
                payload = f.read(length)
                if zlib.crc32(payload) != crc:
                    if end == size:
                        break  # torn: the last record's bytes did not all reach the disk
                    raise LogDamagedError(
                        f"{log}: the record at byte {offset} is damaged (checksum mismatch) and "
                        f"{size - end} bytes of later records follow it; refusing to start the shard"
                    )
                try:
                    header, arrays = _decode(payload)
                    self._apply(header, arrays)
                except (ValueError, KeyError, TypeError) as exc:
                    raise LogDamagedError(f"{log}: the record at byte {offset} cannot be applied: {exc}") from None
                self._last_record = offset
                offset = end
        if offset < size:
            os.truncate(log, offset)
            fd = os.open(log, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        return size - offset

    def _remove_other_generations(self) -> None:
        """Files of older generations, left when a save stopped after its commit point."""
        keep = {f"snapshot-{self._generation}.morvalen", f"log-{self._generation}.bin"}
        for path in self._dir.iterdir():
            if path.name.startswith(("snapshot-", "log-")) and path.name not in keep:
                path.unlink()

    # -- writes ---------------------------------------------------------------------------

    def _apply(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> None:
        """One record's write, the same code for a live call and for a replay."""
        if header["seq"] != self._seq + 1:
            raise ValueError(f"record {header['seq']} follows record {self._seq}")
        e = self._engine
        if header["op"] == "add":
            if len(e) != header["first"]:
                raise ValueError(f"record adds from local id {header['first']}, the shard holds {len(e)}")
            texts = _unpack_strings(arrays["texts"], arrays["text_ends"]) if "texts" in arrays else None
            meta = _unpack_strings(arrays["metadata"], arrays["metadata_ends"]) if "metadata" in arrays else None
            codes = arrays["modalities"].tolist()
            modality = Modality(codes[0]) if len(codes) == 1 else [Modality(c) for c in codes]
            e.add(arrays.get("vectors"), texts, meta, modality)
            if len(e) != header["first"] + header["n"]:
                raise ValueError("the engine did not add the record's rows")
        elif header["op"] == "edges":
            types = arrays["types"]
            if types.size != arrays["sources"].size:  # one type for every edge
                types = EdgeType(int(types[0]))
            e.add_edges(arrays["sources"], arrays["targets"], types, check_ids=False)
        else:
            raise ValueError(f"unknown operation {header['op']!r}")
        self._seq = header["seq"]
        self._write = header["write"]
        self._participants = list(header["participants"])

    def _commit(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        """Logs a write, syncs the log, then applies it; an apply that fails takes the record
        back out of the log. A write already made (a retry after a restart) is not repeated."""
        seq = header["seq"]
        if seq <= self._seq:
            if seq == self._seq and header["write"] == self._write:
                return self.status()  # made durable before the restart that retried it
            raise RuntimeError(f"shard {self._index}: write {seq} is older than its last write {self._seq}")
        if seq != self._seq + 1:
            raise RuntimeError(f"shard {self._index}: write {seq} would skip writes after {self._seq}")
        buffers = _encode(header, arrays)
        offset = os.lseek(self._fd, 0, os.SEEK_END)
        _write_all(self._fd, buffers)
        os.fsync(self._fd)
        try:
            self._apply(header, arrays)
        except BaseException:
            os.ftruncate(self._fd, offset)
            os.fsync(self._fd)
            raise
        self._last_record = offset
        return self.status()

    def add(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        return self._commit({**header, "op": "add"}, arrays)

    def add_edges(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        return self._commit({**header, "op": "edges"}, arrays)

    def rollback(self, write: int) -> dict[str, Any]:
        """Drops the last record when it belongs to the given (unacknowledged) write and
        rebuilds the engine without it."""
        if self._write != write:
            return self.status()
        if self._last_record < 0:
            raise RuntimeError(f"shard {self._index}: write {write} is in its snapshot and cannot be rolled back")
        os.ftruncate(self._fd, self._last_record)
        os.fsync(self._fd)
        self._open()
        return self.status()

    def save(self) -> dict[str, Any]:
        """Writes the next snapshot generation and an empty log, then commits them by the
        state file. The engine is then reloaded from that snapshot, so that its state is
        always what a restart would rebuild (the graph's level sequence restarts on a load)."""
        generation = self._generation + 1
        self._engine.save(self._file(f"snapshot-{generation}.morvalen"))
        log = self._file(f"log-{generation}.bin")
        with open(log, "wb") as f:
            f.write(_LOG_MAGIC)
            f.flush()
            os.fsync(f.fileno())
        state = {"format": FORMAT, "generation": generation, "seq": self._seq, "write": self._write,
                 "participants": self._participants}
        _write_atomic(self._file("state.json"), json.dumps(state).encode())
        self._open()
        return self.status()

    # -- reads ----------------------------------------------------------------------------

    def _to_global(self, ids: np.ndarray) -> np.ndarray:
        return np.where(ids >= 0, ids * self._shards + self._index, -1)

    def search(self, queries: np.ndarray, k: int, ef: int) -> tuple[np.ndarray, np.ndarray]:
        ids, dist = self._engine.search(queries, k, ef)
        return self._to_global(ids), dist

    def search_text(self, texts: list[str], k: int, stats: Any = None) -> tuple[np.ndarray, np.ndarray]:
        if stats is None:
            ids, scores = self._engine.search_text(texts, k)
        else:
            ids, scores = self._engine.search_text(texts, k, stats=stats)
        return self._to_global(ids), scores

    def text_stats(self, texts: list[str]) -> Any:
        return self._engine.text_stats(texts)

    def first_round(self, queries: np.ndarray | None, k: int, ef: int, texts: list[str] | None,
                    whole_corpus: bool) -> tuple[Any, Any]:
        """The first round of a query in one call: vector hits, and the keyword statistics
        of the texts (or, when this shard holds the whole corpus, its keyword hits)."""
        vector = None if queries is None else self.search(queries, k, ef)
        keyword = None
        if texts is not None:
            keyword = self.search_text(texts, k) if whole_corpus else self.text_stats(texts)
        return vector, keyword

    def expand(self, seeds: list[np.ndarray]) -> list[np.ndarray]:
        return [self._engine.expand(s, check_ids=False) for s in seeds]

    def node(self, local_id: int) -> tuple[int, str]:
        n = self._engine.node(local_id)
        return int(n.modality), n.metadata

    def status(self) -> dict[str, Any]:
        return {
            "shard": self._index,
            "size": len(self._engine),
            "edges": self._engine.edge_count,
            "seq": self._seq,
            "write": self._write,
            "participants": self._participants,
            "generation": self._generation,
            "log_bytes": os.fstat(self._fd).st_size if self._fd >= 0 else 0,
            "dropped_bytes": self.dropped_bytes,
            "pid": os.getpid(),
            "rss_bytes": _resident_bytes(),
            "cpu_seconds": time.process_time(),
        }

    def resident_bytes(self) -> int:
        """Resident memory after handing the heap's free memory back to the system, so that
        what remains is what the engine holds."""
        try:
            ctypes.CDLL("libc.so.6").malloc_trim(0)
        except (OSError, AttributeError):
            pass
        return _resident_bytes()

    def close(self) -> None:
        """Releases the files: the lock first goes with the descriptor."""
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        if self._lock_fd >= 0:
            os.close(self._lock_fd)
            self._lock_fd = -1


_ShardActor = ray.remote(_Shard)


# ---------------------------------------------------------------------------------- coordinator


def _require_finite(rows: np.ndarray, operation: str, what: str, verb: str = "contain") -> None:
    """The engine's check of a block of vectors, with its message, made before routing."""
    finite = np.isfinite(rows)
    if not finite.all():
        i = int(np.flatnonzero(~finite.ravel())[0])
        dim = rows.shape[1]
        raise ValueError(f"{operation}{_DASH}{what} {verb} a non-finite value at row {i // dim}, column {i % dim}")


def _order_key(values: np.ndarray, ids: np.ndarray, descending: bool) -> np.ndarray:
    """One uint64 per candidate that sorts as (value, then id): the float's bits made
    order-preserving in the high half, the id in the low half; padding (-1) sorts last."""
    v = (-values if descending else values).astype(np.float32) + np.float32(0.0)  # -0.0 -> +0.0
    bits = v.view(np.uint32)
    bits = np.where(bits & 0x80000000, ~bits, bits | 0x80000000).astype(np.uint64)
    low = np.where(ids >= 0, ids, 0xFFFFFFFF).astype(np.uint64)
    return (bits << np.uint64(32)) | low


def _merge(ids: list[np.ndarray], values: list[np.ndarray], k: int, descending: bool) -> tuple[np.ndarray, np.ndarray]:
    """The best k of the shards' ranked (m, k_s) lists per row: by value (ascending, or
    descending), equal values by ascending global id; padding (-1) stays last. A partition
    picks the k best of the S x k candidates, and only those are sorted."""
    all_ids = np.concatenate(ids, axis=1)
    all_values = np.concatenate(values, axis=1)
    if k == 0 or all_ids.shape[0] == 0:
        return all_ids[:, :k], all_values[:, :k]
    key = _order_key(all_values, all_ids, descending)
    if key.shape[1] > k:
        best = np.argpartition(key, k - 1, axis=1)[:, :k]
    else:
        best = np.broadcast_to(np.arange(key.shape[1]), key.shape)
    order = np.take_along_axis(best, np.argsort(np.take_along_axis(key, best, axis=1), axis=1), axis=1)
    return np.take_along_axis(all_ids, order, axis=1), np.take_along_axis(all_values, order, axis=1)


class ShardedEngine:
    """Chunks spread over ``shards`` Ray actors, with the answers of one ``morvalen.Engine``.

    Args:
        dim, M, ef_construction, graph, threads, build: as for ``morvalen.Engine``, for
            every shard (``threads``: worker threads of each shard; None = the cores its
            process may use).
        shards: number of shard actors (>= 1).
        path: folder of the manifest and of one sub-folder per shard; created if missing,
            refused if it already holds a sharded engine (use ``ShardedEngine.open``).
        timeout: seconds a read (query, search, node, status) waits for the shards,
            e.g. while one restarts, before ``ShardUnavailableError`` names the missing ones.
            Writes wait as long as their shards are restarting.
        max_restarts: restarts Ray makes of a shard actor that dies (-1: no limit).
        actor_options: further Ray actor options (resources, scheduling strategy). A shard
            rebuilds itself from its folder, so on a cluster the path must be storage that
            every node sees, or the actors must be pinned to their nodes.

    Call ``ray.init`` first (local, or with a cluster's address).
    """

    def __init__(
        self,
        dim: int,
        shards: int = 2,
        M: int = 16,
        ef_construction: int = 200,
        graph: str = "closest",
        threads: int | None = None,
        build: str = "sequential",
        *,
        path: str | os.PathLike[str],
        timeout: float = 60.0,
        max_restarts: int = 4,
        actor_options: dict[str, Any] | None = None,
    ) -> None:
        # The engine's own checks of the settings, in one empty engine kept for validation.
        validator = Engine(dim, M, ef_construction, graph, 1, build)
        shards = _count(shards, "shards", 1)
        if threads is not None:
            threads = _count(threads, "threads", 1)
        base = Path(path)
        if (base / MANIFEST).exists():
            raise FileExistsError(f"{base} already holds a sharded engine: open it with ShardedEngine.open")
        base.mkdir(parents=True, exist_ok=True)
        leftovers = sorted(p.name for p in base.glob("shard-*"))
        if leftovers:
            raise FileExistsError(f"{base} holds shard folders ({', '.join(leftovers)}) but no manifest")
        manifest = {"kind": _KIND, "format": FORMAT, "dim": validator.dim, "shards": shards, "M": validator.M,
                    "ef_construction": validator.ef_construction, "graph": graph, "build": build}
        _write_atomic(base / MANIFEST, json.dumps(manifest, indent=2).encode())
        self._start(base, manifest, validator, threads, timeout, max_restarts, actor_options)

    @classmethod
    def open(
        cls,
        path: str | os.PathLike[str],
        threads: int | None = None,
        *,
        timeout: float = 60.0,
        max_restarts: int = 4,
        actor_options: dict[str, Any] | None = None,
    ) -> ShardedEngine:
        """Starts the shards of a sharded engine saved under path: each loads its snapshot and
        replays its log. A write that reached only some of its shards (never acknowledged)
        is rolled back."""
        base = Path(path)
        manifest = json.loads(_inside(base, MANIFEST).read_text())
        if not isinstance(manifest, dict) or manifest.get("kind") != _KIND or manifest.get("format") != FORMAT:
            raise ValueError(f"{base / MANIFEST} is not a sharded engine manifest of format {FORMAT}")
        for key in ("dim", "shards", "M", "ef_construction"):
            if not isinstance(manifest.get(key), int) or isinstance(manifest.get(key), bool):
                raise ValueError(f"{base / MANIFEST}: {key} must be an int, got {manifest.get(key)!r}")
        validator = Engine(manifest["dim"], manifest["M"], manifest["ef_construction"], manifest["graph"], 1,
                           manifest["build"])
        _count(manifest["shards"], "shards", 1)
        if threads is not None:
            threads = _count(threads, "threads", 1)
        engine = cls.__new__(cls)
        engine._start(base, manifest, validator, threads, timeout, max_restarts, actor_options)
        return engine

    def _start(self, base: Path, manifest: dict[str, Any], validator: Engine, threads: int | None,
               timeout: float, max_restarts: int, actor_options: dict[str, Any] | None) -> None:
        self._path = base
        self._manifest = manifest
        self._validator = validator
        self._shards = manifest["shards"]
        self._timeout = float(timeout)
        self._lock = threading.Lock()  # one write (or save) at a time
        self._broken: str | None = None
        options = {"max_restarts": max_restarts, "max_task_retries": -1, "num_cpus": 0}
        options.update(actor_options or {})
        folders = [_inside(base, f"shard-{i}") for i in range(self._shards)]  # all checked first
        self._actors = []
        for i, folder in enumerate(folders):
            config = {**{k: manifest[k] for k in ("dim", "M", "ef_construction", "graph", "build")},
                      "threads": threads, "shard": i, "shards": self._shards}
            self._actors.append(_ShardActor.options(**options).remote(str(folder), config))
        statuses = self._status()
        statuses = self._roll_back_partial(statuses)
        sizes = [s["size"] for s in statuses]
        total = sum(sizes)
        expected = [(total - i + self._shards - 1) // self._shards for i in range(self._shards)]
        if sizes != expected:
            raise RuntimeError(f"{base}: shard sizes {sizes} do not form {total} chunks dealt in turn "
                               f"(expected {expected})")
        self._size = total
        self._seq = [s["seq"] for s in statuses]
        self._write = max(s["write"] for s in statuses)

    def _roll_back_partial(self, statuses: list[dict[str, Any]]) -> list[dict[str, Any]]:
        """Writes are made one at a time, so only the last one can have reached some of its
        shards and not others; it was never acknowledged and is taken back out."""
        last = max(s["write"] for s in statuses)
        if last == 0:
            return statuses
        holders = [s["shard"] for s in statuses if s["write"] == last]
        participants = statuses[holders[0]]["participants"]
        if all(statuses[p]["write"] == last for p in participants):
            return statuses
        self._gather([self._actors[i].rollback.remote(last) for i in holders], holders, self._timeout)
        return self._status()

    # -- calls to the shards --------------------------------------------------------------

    def _gather(self, refs: list[Any], shards: list[int], timeout: float | None) -> list[Any]:
        """Every shard's answer, or ShardUnavailableError naming those that did not answer."""
        _, pending = ray.wait(refs, num_returns=len(refs), timeout=timeout)
        if pending:
            late = set(pending)
            raise ShardUnavailableError(
                [s for r, s in zip(refs, shards) if r in late],
                f"did not answer within {timeout:g} s (restarting, or lost)",
            )
        out = []
        for ref, shard in zip(refs, shards):
            try:
                out.append(ray.get(ref))
            except RayActorError as exc:
                raise ShardUnavailableError([shard], f"is gone and will not be restarted: {exc}") from None
        return out

    def _all(self, method: str, *args: Any, wait_for_restarts: bool = False) -> list[Any]:
        """Calls a method of every shard; waits at most the read timeout, or, for writes,
        as long as Ray keeps restarting a shard."""
        refs = self._send(method, *args)
        return self._gather(refs, list(range(self._shards)), None if wait_for_restarts else self._timeout)

    def _status(self) -> list[dict[str, Any]]:
        return self._all("status")

    def _writable(self) -> None:
        if self._broken is not None:
            raise RuntimeError(f"a write failed part-way ({self._broken}); no further writes are taken: "
                               f"reopen with ShardedEngine.open({str(self._path)!r}) to roll it back")

    def _write_to(self, method: str, parts: dict[int, tuple[dict[str, Any], dict[str, np.ndarray]]]) -> list[dict[str, Any]]:
        """Sends one write's parts to their shards and waits until each has made its part
        durable. A failure leaves the write on some shards only: no more writes are taken."""
        shards = sorted(parts)
        refs = []
        for s in shards:
            header, arrays = parts[s]
            header = {**header, "seq": self._seq[s] + 1, "write": self._write + 1, "participants": shards}
            refs.append(getattr(self._actors[s], method).remote(header, arrays))
        try:
            statuses = self._gather(refs, shards, None)
        except BaseException as exc:
            self._broken = f"{method} of write {self._write + 1}: {exc}"
            raise
        for s in shards:
            self._seq[s] += 1
        self._write += 1
        return statuses

    # -- writes ---------------------------------------------------------------------------

    def add(
        self,
        vectors: Any = None,
        texts: Sequence[str | None] | None = None,
        metadata: Sequence[str | None] | None = None,
        modality: Modality | Sequence[Modality] = Modality.TEXT,
    ) -> np.ndarray:
        """Adds n chunks and returns their global ids (uint32, consecutive), as
        ``morvalen.Engine.add``. Returns once every shard concerned has logged and synced its
        rows. Every row is checked before anything is sent: a refused call changes nothing."""
        n, rows, texts, metadata, modalities = self._validator._add_args(vectors, texts, metadata, modality)
        if rows is not None:
            _require_finite(rows, "add", "vectors")
        codes = np.array([int(m) for m in modalities], dtype=np.uint8)
        packed_texts = _pack_strings(texts, "texts") if texts is not None else None
        packed_meta = _pack_strings(metadata, "metadata") if metadata is not None else None

        with self._lock:
            self._writable()
            first = self._size
            if n > _MAX_NODES - first:
                raise OverflowError(f"add{_DASH}the engine holds at most {_MAX_NODES} chunks")
            if n == 0:
                return np.arange(first, first, dtype=np.uint32)
            S = self._shards
            parts = {}
            for s in range(S):
                j0 = (s - first) % S
                if j0 >= n:
                    continue
                idx = np.arange(j0, n, S)
                arrays: dict[str, np.ndarray] = {"modalities": codes if codes.size == 1 else codes[idx]}
                if rows is not None:
                    arrays["vectors"] = rows[idx]
                for name, ends, packed in (("texts", "text_ends", packed_texts),
                                           ("metadata", "metadata_ends", packed_meta)):
                    if packed is not None:
                        arrays[name], arrays[ends] = _select_strings(packed, idx)
                parts[s] = ({"first": (first + j0) // S, "n": int(idx.size)}, arrays)
            statuses = self._write_to("add", parts)
            for st in statuses:
                s = st["shard"]
                want = parts[s][0]["first"] + parts[s][0]["n"]
                if st["size"] != want:
                    self._broken = f"shard {s} holds {st['size']} chunks after an add, expected {want}"
                    raise RuntimeError(self._broken)
            self._size = first + n
        return np.arange(first, first + n, dtype=np.uint32)

    def add_edges(self, sources: Any, targets: Any, edge_types: Any, check_ids: bool = True) -> None:
        """Adds directed edges sources[i] -> targets[i], as ``morvalen.Engine.add_edges``;
        each edge is stored on the shard that owns its source. Every id is checked first
        (IndexError naming the row): a refused call adds nothing."""
        s = Engine._ids(sources, "sources")
        t = Engine._ids(targets, "targets")
        if s.shape != t.shape:
            raise ValueError(f"sources and targets differ in length: {s.size} and {t.size}")
        types = _edge_codes(edge_types, s.size)
        with self._lock:
            self._writable()
            if check_ids:
                n = self._size
                bad = np.flatnonzero((s >= n) | (t >= n))
                if bad.size:
                    i = int(bad[0])
                    source = bool(s[i] >= n)
                    raise IndexError(f"add_edges{_DASH}{'source' if source else 'target'} "
                                     f"{s[i] if source else t[i]} at row {i} is not an ingested id (size {n})")
            if s.size == 0:
                return
            owner = s % self._shards
            parts = {}
            for shard in np.unique(owner).tolist():
                mask = owner == shard
                parts[shard] = ({"n": int(mask.sum())},
                                {"sources": s[mask], "targets": t[mask], "types": types if types.size == 1 else types[mask]})
            self._write_to("add_edges", parts)

    def save(self) -> None:
        """Every shard writes a new snapshot and starts an empty log."""
        with self._lock:
            self._writable()
            self._all("save", wait_for_restarts=True)

    # -- reads ----------------------------------------------------------------------------

    # The rounds of a query. A call to the shards is split into sending (Ray references)
    # and collecting. The first round asks each shard in one call for its vector hits and
    # for the keyword statistics of the texts; the second scores the texts with the summed
    # statistics; the third expands the seeds.

    def _send(self, method: str, *args: Any) -> list[Any]:
        if not self._actors:
            raise RuntimeError("this ShardedEngine is closed")
        return [getattr(a, method).remote(*args) for a in self._actors]

    def _collect(self, refs: list[Any]) -> list[Any]:
        return self._gather(refs, list(range(self._shards)), self._timeout)

    def _lists(
        self, rows: np.ndarray | None, texts: list[str] | None, k: int, ef: int,
    ) -> tuple[np.ndarray | None, np.ndarray | None]:
        """The global vector ranking of rows and keyword ranking of texts, k each (either
        may be None): (m, k) int64 ids with -1 padding."""
        if rows is None and texts is None:
            return None, None
        whole = self._shards == 1
        answers = self._collect(self._send("first_round", rows, k, ef, texts, whole))
        vector = keyword = None
        if rows is not None:
            vector, _ = self._vector_merge([a[0] for a in answers], k, ef)
        if texts is not None:
            keyword, _ = answers[0][1] if whole else self._keyword_second_round([a[1] for a in answers], texts, k)
        return vector, keyword

    def _vector_merge(self, answers: list[Any], k: int, ef: int) -> tuple[np.ndarray, np.ndarray]:
        """The global vector ranking: every shard's best k, merged by distance then id, cut
        where one engine's search of pool ef would stop."""
        ids, dist = _merge([a[0] for a in answers], [a[1] for a in answers], k, descending=False)
        cut = min(k, max(ef, 1))  # one engine returns at most its pool of max(ef, 1) hits
        ids[:, cut:] = -1
        dist[:, cut:] = np.inf
        return ids, dist

    def _keyword_second_round(self, per_shard: list[Any], texts: list[str], k: int) -> tuple[np.ndarray, np.ndarray]:
        """BM25 over the whole corpus from the shards' statistics of the first round: the
        sums score every shard's documents, and the lists merged by score then id are one
        engine's list, score bits included."""
        stats = [morvalen.add_text_stats(*(shard[r] for shard in per_shard)) for r in range(len(texts))]
        answers = self._collect(self._send("search_text", texts, k, stats))
        return _merge([a[0] for a in answers], [a[1] for a in answers], k, descending=True)

    def _expand(self, seed_rows: list[np.ndarray]) -> list[np.ndarray]:
        """One-hop targets of each row's seeds: each shard is asked about the seeds it owns
        (it holds the edges leaving them); the answers are joined per row."""
        S = self._shards
        per_shard = [[seeds[seeds % S == s] for seeds in seed_rows] for s in range(S)]
        answers = self._collect([a.expand.remote(per_shard[s]) for s, a in enumerate(self._actors)])
        return [np.concatenate([answers[s][r] for s in range(S)]) for r in range(len(seed_rows))]

    def search(self, queries: Any, k: int = 10, ef: int = 50) -> tuple[np.ndarray, np.ndarray]:
        """Vector search as ``morvalen.Engine.search``: (m, k) int64 global ids (-1 padding)
        and float32 cosine distances (inf padding), nearest first, equal distances by id."""
        rows = self._validator._rows(queries, "queries")
        k = _count(k, "k")
        ef = _count(ef, "ef")
        _require_finite(rows, "search", "queries")
        return self._vector_merge(self._collect(self._send("search", rows, k, ef)), k, ef)

    def search_text(self, texts: Sequence[str] | str, k: int = 10) -> tuple[np.ndarray, np.ndarray]:
        """BM25 search as ``morvalen.Engine.search_text``, with statistics of the whole
        corpus: (m, k) int64 global ids (-1 padding) and float32 scores (-inf padding)."""
        if isinstance(texts, str):
            texts = [texts]
        text_list = _strings(texts, "texts", None)
        k = _count(k, "k")
        if k == 0 or not text_list:
            return np.full((len(text_list), k), -1, dtype=np.int64), np.full((len(text_list), k), -np.inf, dtype=np.float32)
        if self._shards == 1:
            return self._collect(self._send("search_text", text_list, k))[0]
        per_shard = self._collect(self._send("text_stats", text_list))
        return self._keyword_second_round(per_shard, text_list, k)

    def query(
        self,
        queries: Any = None,
        texts: Sequence[str | None] | str | None = None,
        top_k: int = 10,
        ef: int = 50,
        weights: tuple[float, float, float] = (1.0, 1.0, 1.0),
        rrf_k: float = 60.0,
    ) -> list[list[tuple[int, float]]]:
        """Fused queries as ``morvalen.Engine.query``: one list of (global_id, score) per row,
        best first, ties by id; queries=None means keyword only, texts=None vector only."""
        rows, text_list, m, w = self._validator._query_args(queries, texts, weights)
        top_k = _count(top_k, "top_k")
        ef = _count(ef, "ef")
        rrf_k = float(rrf_k)
        if rows is not None:
            _require_finite(rows, "query", "queries")
        morvalen.fuse((), (), (), 0, w, rrf_k)  # the engine's own check of weights and rrf_k
        if self._size == 0 or top_k == 0 or m == 0:
            return [[] for _ in range(m)]

        k = 2 * top_k  # each list is asked for 2 x top_k hits, as in one engine
        empty = np.empty(0, dtype=np.uint32)
        vector_lists = [empty] * m
        keyword_lists = [empty] * m
        asked = [r for r in range(m) if text_list[r]] if text_list is not None and w[1] != 0.0 else []
        vector, keyword = self._lists(rows if w[0] != 0.0 else None, [text_list[r] for r in asked] or None, k, ef)
        if vector is not None:
            vector_lists = [r[r >= 0].astype(np.uint32) for r in vector]
        if keyword is not None:
            for r, row in zip(asked, keyword):
                keyword_lists[r] = row[row >= 0].astype(np.uint32)
        neighbours = [empty] * m
        if w[2] != 0.0:
            seeds = [np.union1d(v, kw).astype(np.uint32) for v, kw in zip(vector_lists, keyword_lists)]
            neighbours = self._expand(seeds)
        return [morvalen.fuse(vector_lists[r], keyword_lists[r], neighbours[r], top_k, w, rrf_k) for r in range(m)]

    def expand(self, seeds: Any) -> np.ndarray:
        """The one-hop graph step over all shards: distinct targets (uint32, ascending) of the
        edges leaving any seed, without the seeds themselves."""
        s = np.unique(Engine._ids(seeds, "seeds"))
        targets = self._expand([s])[0]
        return np.setdiff1d(targets, s).astype(np.uint32)

    def node(self, global_id: int) -> NodeRecord:
        """The stored record of a chunk (IndexError when the id was never returned by add)."""
        gid = operator.index(global_id)
        if not 0 <= gid < self._size:
            raise IndexError(f"global_id {gid} is out of range (size {self._size})")
        shard = gid % self._shards
        modality, metadata = self._gather([self._actors[shard].node.remote(gid // self._shards)], [shard],
                                          self._timeout)[0]
        return NodeRecord(gid, Modality(modality), metadata)

    def status(self) -> list[dict[str, Any]]:
        """Each shard's size, edge count, snapshot generation, log length and process id."""
        return self._status()

    def close(self) -> None:
        """Stops the shard actors (their files stay: reopen with ``ShardedEngine.open``)."""
        refs = [a.close.remote() for a in self._actors]
        ray.wait(refs, num_returns=len(refs), timeout=self._timeout)
        for a in self._actors:
            ray.kill(a, no_restart=True)
        self._actors = []

    def __enter__(self) -> ShardedEngine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __len__(self) -> int:
        return self._size

    @property
    def timeout(self) -> float:
        """Seconds a read waits for the shards before ShardUnavailableError."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        self._timeout = float(seconds)

    @property
    def dim(self) -> int:
        return self._manifest["dim"]

    @property
    def shards(self) -> int:
        return self._shards

    @property
    def path(self) -> Path:
        return self._path

    @property
    def actors(self) -> list[Any]:
        """The shard actors' handles, shard i at index i."""
        return list(self._actors)

    @property
    def edge_count(self) -> int:
        return sum(s["edges"] for s in self._status())

    def __repr__(self) -> str:
        return f"<morvalen.distributed.ShardedEngine size={self._size} shards={self._shards} path={str(self._path)!r}>"


def _select_strings(packed: tuple[np.ndarray, np.ndarray], idx: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The packed strings of rows idx (ascending), packed again."""
    blob, ends = packed
    starts = np.concatenate(([0], ends[:-1])).astype(np.uint64)
    pieces = [blob[int(starts[i]):int(ends[i])] for i in idx.tolist()]
    lengths = np.array([p.size for p in pieces], dtype=np.uint64)
    data = np.concatenate(pieces) if pieces else np.empty(0, dtype=np.uint8)
    return data.astype(np.uint8, copy=False), np.cumsum(lengths, dtype=np.uint64)
