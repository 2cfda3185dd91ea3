"""One shard of a sharded engine: a morvalen.Engine, its snapshot generation and its log, in
one folder. A plain class: the coordinator runs it as a Ray actor, and it runs as well in
any process (the tests make it in-process).

Files: state.json (generation, last sequence number and write), snapshot-<g>.morvalen
(absent for generation 0), log-<g>.bin, a lock file and the marker of the call running
(call_marker). The state file is the commit point of a save: it names the generation whose
snapshot and log make up the shard.

A call during which the shard's process dies (killed, or out of memory) is known to the
next process by the marker: a write whose apply never finished is cut off the log (it was
never acknowledged) and may be sent once more; a write during which the process died twice,
and a read during which it died once, are refused (CallKilledShardError) instead of being
run again, so that one call cannot kill the shard on every restart.

Calls at once. A shard may serve several calls at a time (a Ray actor with
``max_concurrency``; the engine searches on any number of threads). Reads share a
readers-writer lock and each marks itself in a slot of its own; writes, saves, rollbacks
and closing hold the lock alone, so a read sees a write whole or not at all, and a write's
marker slot names the only call running.

Keyword statistics. Every write reports what it changed in the shard's keyword statistics
(document count, total length, the document frequencies of the terms it touched), measured
on the engine before and after the write; a replay measures the same. A coordinator that
holds the sums of these reports scores a query on every shard in its one call.
"""

from __future__ import annotations

import ctypes
import fcntl
import functools
import json
import os
import pickle
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any, TypeVar

import numpy as np

from morvalen import EdgeType, Engine, Modality, _native
from morvalen.distributed import log_reader, log_writer
from morvalen.distributed.call_marker import CallMarker
from morvalen.distributed.files import FORMAT, inside, write_atomic
from morvalen.distributed.log_format import RECORD, unpack_strings
from morvalen.distributed.log_writer import LogWriter
from morvalen.distributed.rw_lock import ReadWriteLock

# Deaths of the shard's process during one call after which the call is refused. A write
# gets a second run, since a process killed from outside while applying it says nothing
# about the write; a read that was running when the process died is not run again.
WRITE_DEATHS = 2
READ_DEATHS = 1


class CallKilledShardError(RuntimeError):
    """A call during which the shard's process died (killed, or out of memory) as often as
    it may: it is not run again."""


_Read = TypeVar("_Read", bound=Callable[..., Any])


def _read(method: _Read) -> _Read:
    """A read of the shard: it shares the lock with other reads (a write waits for it) and
    is marked as a running call while it runs. A read made inside another on the same
    thread runs within the outer one's lock and mark."""

    @functools.wraps(method)
    def run(self: Shard, *args: Any, **kwargs: Any) -> Any:
        if getattr(self._inside, "read", False):
            return method(self, *args, **kwargs)
        with self._rw.reading():
            slot = self._enter_read()
            self._inside.read = True
            try:
                return method(self, *args, **kwargs)
            finally:
                self._inside.read = False
                if slot is not None and self._marker is not None:
                    self._marker.finish(slot)

    return run  # type: ignore[return-value]


def _write(method: _Read) -> _Read:
    """A call that changes the shard (write, save, rollback, close): it runs alone."""

    @functools.wraps(method)
    def run(self: Shard, *args: Any, **kwargs: Any) -> Any:
        with self._rw.writing():
            return method(self, *args, **kwargs)

    return run  # type: ignore[return-value]




def resident_bytes() -> int:
    """Resident memory of this process (0 where /proc is missing)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return 0


class Shard:
    """One shard: a morvalen.Engine, its snapshot generation and its log, in one folder.

    config: dim, M, ef_construction, graph, threads, build and traversal of the engine; shard (this
    shard's index) and shards (their number); lock_wait (seconds to wait for the folder's
    lock, default 30; None: as long as it takes); concurrency (calls served at once, default 1).
    """

    def __init__(self, directory: str, config: dict[str, Any]) -> None:
        self._dir = Path(directory)
        self._config = config
        self._index = int(config["shard"])
        self._shards = int(config["shards"])
        self._rw = ReadWriteLock()
        self._inside = threading.local()
        self._dir.mkdir(exist_ok=True)
        self._lock_fd = self._lock()
        self._writer: LogWriter | None = None
        self._marker: CallMarker | None = None
        self._last_keyword: tuple[int, dict[str, Any]] | None = None  # (write, its report)
        try:
            self._marker = CallMarker(self._file("running"), int(config.get("concurrency", 1)))
            self._deaths: dict[str, int] = {}  # calls the previous process died in
            for previous in self._marker.previous():
                self._recover_from_death(previous)
            # The deaths are counted: the slots start free, so that no entry of the previous
            # process is read again (its offsets may name records written after it).
            self._marker.clear()
            self._open()
        except BaseException:
            self.close()  # a shard that cannot start leaves its folder free
            raise

    # -- files ----------------------------------------------------------------------------

    def _lock(self) -> int:
        """An exclusive lock on the folder, so two live processes never write one shard. A
        process that just died may still hold it for a moment: wait a little for it."""
        fd = os.open(inside(self._dir, "lock"), os.O_RDWR | os.O_CREAT, 0o644)
        wait = self._config.get("lock_wait", 30.0)
        deadline = None if wait is None else time.monotonic() + float(wait)
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if deadline is not None and time.monotonic() > deadline:
                    os.close(fd)
                    raise RuntimeError(f"{self._dir} is in use by another live shard process") from None
                time.sleep(0.05)

    def _file(self, name: str) -> Path:
        return inside(self._dir, name)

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

    def _recover_from_death(self, previous: dict[str, Any]) -> None:
        """What the marker says about the previous process's death: each call it died in is
        counted, and a write whose apply it died in is cut off the log when it is the log's
        last record (it was never acknowledged: a write is acknowledged after its apply)."""
        call = str(previous["call"])
        self._deaths[call] = int(previous.get("deaths", 0)) + 1
        if "offset" not in previous or previous.get("generation") != self._read_state()["generation"]:
            return
        log = self._file(f"log-{previous['generation']}.bin")
        offset = int(previous["offset"])
        size = log.stat().st_size if log.exists() else 0
        if offset >= size:
            return  # the record was never written
        with open(log, "rb") as f:
            f.seek(offset)
            head = f.read(RECORD.size)
        if len(head) == RECORD.size and offset + RECORD.size + RECORD.unpack(head)[0] < size:
            return  # records follow it: its apply did finish (the marker is stale)
        log_writer.cut(log, offset)

    def _enter(self, call: str, limit: int, entry: dict[str, Any] | None = None) -> int | None:
        """Marks call as running and returns its marker slot (None without a marker), or
        refuses it when the process died during it limit times."""
        deaths = self._deaths.get(call, 0)
        if deaths >= limit:
            raise CallKilledShardError(
                f"shard {self._index}: its process died {deaths} time{'s' if deaths > 1 else ''} while running "
                f"this call (killed, or out of memory); the call is not run again")
        if self._marker is None:
            return None
        return self._marker.start({"call": call, "deaths": deaths, **(entry or {})})

    def _call_id(self) -> str | None:
        """An id of the call being run that stays the same when the call is sent again after
        a restart, or None when calls are not known apart (a shard made in-process)."""
        return None

    def _enter_read(self) -> int | None:
        call = self._call_id()
        return None if call is None else self._enter(call, READ_DEATHS)

    def _new_engine(self) -> Engine:
        c = self._config
        return Engine(c["dim"], c["M"], c["ef_construction"], c["graph"], c["threads"], c["build"],
                      indexed_fields=c.get("indexed_fields", ()), traversal=c.get("traversal"))

    def _open(self) -> None:
        """Builds the engine from the current generation's snapshot and log."""
        self._close_log()
        state = self._read_state()
        self._generation = state["generation"]
        self._seq = state["seq"]
        self._write = state["write"]
        self._participants = list(state.get("participants", []))
        self._taken_back = int(state.get("taken_back", 0))
        c = self._config
        if self._generation == 0:
            self._engine = self._new_engine()
        else:
            snapshot = self._file(f"snapshot-{self._generation}.morvalen")
            self._engine = Engine.load(snapshot, graph=c["graph"], threads=c["threads"], build=c["build"],
                                       indexed_fields=c.get("indexed_fields", ()),
                                       traversal=c.get("traversal"))
            if self._engine.dim != c["dim"]:
                raise ValueError(f"{snapshot}: dimension {self._engine.dim}, expected {c['dim']}")
        self._log = self._file(f"log-{self._generation}.bin")
        self._log_rows = 0
        replayed = log_reader.replay(self._log, self._apply)
        self._last_record = replayed.last_record  # byte offset of the last record in the log, -1 when none
        self.dropped_bytes = replayed.dropped_bytes
        self._writer = LogWriter(self._log)
        self._remove_other_generations()

    def _close_log(self) -> None:
        if self._writer is not None:
            self._writer.close()
            self._writer = None

    def _remove_other_generations(self) -> None:
        """Files of older generations, left when a save stopped after its commit point, and
        the temporary files of a save or state write whose process died part-way (the
        folder's lock says no live process is writing them)."""
        keep = {f"snapshot-{self._generation}.morvalen", f"log-{self._generation}.bin"}
        for path in self._dir.iterdir():
            stale_temp = (path.name.startswith(".snapshot-") and ".tmp-" in path.name
                          or path.name == "state.json.tmp")
            if stale_temp or (path.name.startswith(("snapshot-", "log-")) and path.name not in keep):
                path.unlink()

    # -- writes ---------------------------------------------------------------------------

    def _apply(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> None:
        """One record's write, the same code for a live call and for a replay, with what it
        changed in the keyword statistics."""
        if header["seq"] != self._seq + 1:
            raise ValueError(f"record {header['seq']} follows record {self._seq}")
        terms = self._terms_of(header, arrays)
        before = self._engine._term_stats(terms)
        self._apply_record(header, arrays)
        after = self._engine._term_stats(terms)
        change = after[2].astype(np.int64) - before[2].astype(np.int64)
        touched = np.flatnonzero(change)
        self._last_keyword = (int(header["write"]), {
            "docs": int(after[0]) - int(before[0]), "length": int(after[1]) - int(before[1]),
            "terms": [terms[i] for i in touched.tolist()], "df": change[touched].tolist()})
        self._seq = header["seq"]
        self._write = header["write"]
        self._participants = list(header["participants"])

    def _terms_of(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> list[str]:
        """The keyword terms a record may change the statistics of: those of the texts it
        adds or of the chunks it deletes."""
        if header["op"] == "add" and "texts" in arrays:
            texts = unpack_strings(arrays["texts"], arrays["text_ends"])
        elif header["op"] == "delete" and arrays["local"].size:
            texts = [t or "" for t in self._engine.text(arrays["local"])]
        else:
            return []
        return _native.distinct_terms(texts, self._engine.analysis)

    def _apply_record(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> None:
        e = self._engine
        if header["op"] == "add":
            if len(e) != header["first"]:
                raise ValueError(f"record adds from local id {header['first']}, the shard holds {len(e)}")
            texts = unpack_strings(arrays["texts"], arrays["text_ends"]) if "texts" in arrays else None
            meta = unpack_strings(arrays["metadata"], arrays["metadata_ends"]) if "metadata" in arrays else None
            codes = arrays["modalities"].tolist()
            modality = Modality(codes[0]) if len(codes) == 1 else [Modality(c) for c in codes]
            e.add(arrays.get("vectors"), texts, meta, modality)
            if len(e) != header["first"] + header["n"]:
                raise ValueError("the engine did not add the record's rows")
            self._log_rows += int(header["n"])
        elif header["op"] == "edges":
            types = arrays["types"]
            if types.size != arrays["sources"].size:  # one type for every edge
                types = EdgeType(int(types[0]))
            e.add_edges(arrays["sources"], arrays["targets"], types, check_ids=False)
        elif header["op"] == "delete":
            # Local ids of the chunks held here; the graph names chunks by global id, and
            # drops the edges into every chunk the write deletes, held here or not.
            e._e.delete(arrays["local"], arrays["ids"])
            e._forget_metadata(arrays["local"])
            self._log_rows += int(arrays["local"].size)
        else:
            raise ValueError(f"unknown operation {header['op']!r}")

    def _commit(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        """Logs a write, syncs the log, then applies it; an apply that fails takes the record
        back out of the log. A write already made (a retry after a restart) is not repeated.
        While the write is logged and applied, the marker names it and its record's offset,
        so that the next process cuts it off if this one dies before the apply finished."""
        seq = header["seq"]
        if header["write"] <= self._taken_back and header["write"] != self._write:
            raise RuntimeError(f"shard {self._index}: write {header['write']} was taken back")
        if seq <= self._seq:
            if seq == self._seq and header["write"] == self._write:
                return self._reported()  # made durable before the restart that retried it
            raise RuntimeError(f"shard {self._index}: write {seq} is older than its last write {self._seq}")
        if seq != self._seq + 1:
            raise RuntimeError(f"shard {self._index}: write {seq} would skip writes after {self._seq}")
        assert self._writer is not None and self._marker is not None
        offset = self._writer.size()
        slot = self._enter(f"write {seq}/{header['write']}", WRITE_DEATHS,
                           {"generation": self._generation, "offset": offset})
        try:
            self._writer.append(header, arrays)
            try:
                self._apply(header, arrays)
            except BaseException:
                self._writer.truncate(offset)
                raise
        finally:
            if slot is not None:
                self._marker.finish(slot)
        self._last_record = offset
        return self._reported()

    def _reported(self) -> dict[str, Any]:
        """The status after a write, with the write's change of the keyword statistics
        ("keyword": docs, length, terms, df), or None for it when this process did not make
        or replay the write (the coordinator then asks for the whole vocabulary)."""
        keyword = None
        if self._last_keyword is not None and self._last_keyword[0] == self._write:
            keyword = self._last_keyword[1]
        return {**self._status(), "keyword": keyword}

    @_write
    def add(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        return self._commit({**header, "op": "add"}, arrays)

    @_write
    def add_edges(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        return self._commit({**header, "op": "edges"}, arrays)

    @_write
    def delete(self, header: dict[str, Any], arrays: dict[str, np.ndarray]) -> dict[str, Any]:
        return self._commit({**header, "op": "delete"}, arrays)

    @_write
    def rollback(self, write: int) -> dict[str, Any]:
        """Drops the last record when it belongs to the given (unacknowledged) write and
        rebuilds the engine without it."""
        if self._write != write:
            if write > self._write and write > self._taken_back:
                self._refuse_later(write)
            return self._status()
        if self._last_record < 0:
            raise RuntimeError(f"shard {self._index}: write {write} is in its snapshot and cannot be rolled back")
        self._writer.truncate(self._last_record)
        self._open()
        return self._status()

    def _refuse_later(self, write: int) -> None:
        """Records, in the state file, that a write taken back before it reached this shard
        is refused should it still arrive: calls run side by side, so a write sent before its
        rollback may run after it (and Ray sends it again after a restart)."""
        state = self._read_state()
        state["taken_back"] = write
        write_atomic(self._file("state.json"), json.dumps(state).encode())
        self._taken_back = write

    @_write
    def save(self) -> dict[str, Any]:
        """Writes the next snapshot generation and an empty log, then commits them by the
        state file. The engine is then reloaded from that snapshot, so that its state is
        always what a restart would rebuild (the graph's level sequence restarts on a load)."""
        generation = self._generation + 1
        slot = self._enter(f"save {generation}", WRITE_DEATHS)
        try:
            self._engine.save(self._file(f"snapshot-{generation}.morvalen"))
            log_writer.create(self._file(f"log-{generation}.bin"))
            state = {"format": FORMAT, "generation": generation, "seq": self._seq, "write": self._write,
                     "participants": self._participants, "taken_back": self._taken_back}
            write_atomic(self._file("state.json"), json.dumps(state).encode())
            self._open()
        finally:
            if slot is not None and self._marker is not None:
                self._marker.finish(slot)
        return self._status()

    # -- reads ----------------------------------------------------------------------------

    def _to_global(self, ids: np.ndarray) -> np.ndarray:
        return np.where(ids >= 0, ids * self._shards + self._index, -1)

    # allowed: a boolean mask over this shard's local ids (the coordinator's global mask,
    # sliced), or None for every chunk.

    @_read
    def search(self, queries: np.ndarray, k: int, ef: int, allowed: np.ndarray | None = None,
               plan: str = "auto") -> tuple[np.ndarray, np.ndarray]:
        ids, dist = self._engine.search(queries, k, ef, filter=allowed, plan=plan)
        return self._to_global(ids), dist

    @_read
    def search_text(self, texts: list[str], k: int, stats: Any = None,
                    allowed: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
        ids, scores = self._engine.search_text(texts, k, stats=stats, filter=allowed)
        return self._to_global(ids), scores

    @_read
    def where(self, conditions: dict[str, Any]) -> np.ndarray:
        """The global ids of this shard's chunks meeting the conditions (Engine.where)."""
        return self._to_global(self._engine.where(conditions).ids.astype(np.int64))

    @_read
    def modalities(self) -> np.ndarray:
        """Every local chunk's modality code, by local id."""
        return self._engine._modality_codes()

    @_read
    def keyword_vocabulary(self) -> tuple[int, int, list[str], np.ndarray]:
        """This shard's keyword statistics whole: document count, total length, every term
        some chunk holds and its document frequency."""
        return self._engine._keyword_vocabulary()

    @_read
    def answer(self, request: bytes) -> bytes:
        """A query's whole part on this shard, in one call. request is the pickled tuple
        (queries, k, ef, texts, stats, allowed, plan, edges), and so is the answer (vector
        hits, keyword hits, out-edges): one bytes object each way costs Ray far less than
        arguments and results of several arrays. The answer holds the vector hits of the
        rows, the keyword hits of the texts scored with the given corpus-wide statistics,
        and (with edges) the out-edges of every hit, as (hits, offsets, targets): the edges
        leaving hits[i] go to targets[offsets[i]:offsets[i + 1]]; hits are global ids,
        ascending."""
        return pickle.dumps(self._answer(*pickle.loads(request)), protocol=pickle.HIGHEST_PROTOCOL)

    def _answer(self, queries: np.ndarray | None, k: int, ef: int, texts: list[str] | None, stats: Any,
                allowed: np.ndarray | None, plan: str, edges: bool) -> tuple[Any, Any, Any]:
        vector = None if queries is None else self.search(queries, k, ef, allowed, plan)
        keyword = None if texts is None else self.search_text(texts, k, stats, allowed)
        out = None
        if edges:
            found = [part[0][part[0] >= 0] for part in (vector, keyword) if part is not None]
            hits = np.unique(np.concatenate(found)) if found else np.empty(0, dtype=np.int64)
            offsets, targets = self._engine._edge_targets(hits.astype(np.uint32))
            out = (hits, offsets, targets)
        return vector, keyword, out

    @_read
    def expand(self, seeds: list[np.ndarray]) -> list[np.ndarray]:
        return [self._engine.expand(s, check_ids=False) for s in seeds]

    @_read
    def deleted_ids(self) -> np.ndarray:
        """The global ids of the chunks deleted here, ascending."""
        local = np.flatnonzero(self._engine.is_deleted(np.arange(len(self._engine), dtype=np.uint32)))
        return (local * self._shards + self._index).astype(np.uint32)

    @_read
    def node(self, local_id: int) -> tuple[int, str]:
        n = self._engine.node(local_id)
        return int(n.modality), n.metadata

    def status(self) -> dict[str, Any]:
        """The shard's counters (a read that is not marked: it runs no engine code)."""
        if getattr(self._inside, "read", False):
            return self._status()
        with self._rw.reading():
            return self._status()

    def _status(self) -> dict[str, Any]:
        return {
            "shard": self._index,
            "size": len(self._engine),
            "edges": self._engine.edge_count,
            "deleted": self._engine.deleted_count,
            "seq": self._seq,
            "write": self._write,
            "participants": self._participants,
            "generation": self._generation,
            "log_bytes": self._writer.size() if self._writer is not None else 0,
            "log_rows": self._log_rows,
            "dropped_bytes": self.dropped_bytes,
            "analysis": self._engine.analysis,
            "pid": os.getpid(),
            "rss_bytes": resident_bytes(),
            "cpu_seconds": time.process_time(),
        }

    def resident_bytes(self) -> int:
        """Resident memory after handing the heap's free memory back to the system, so that
        what remains is what the engine holds."""
        try:
            ctypes.CDLL("libc.so.6").malloc_trim(0)
        except (OSError, AttributeError):
            pass
        return resident_bytes()

    @_write
    def close(self) -> None:
        """Releases the files: the lock first goes with the descriptor."""
        self._close_log()
        if self._marker is not None:
            self._marker.close()
            self._marker = None
        if self._lock_fd >= 0:
            os.close(self._lock_fd)
            self._lock_fd = -1
