"""The coordinator of a sharded engine: one engine's chunks spread over Ray actors, answering
as one engine. The only module of morvalen.distributed that imports Ray.

A ``ShardedEngine`` is a coordinator in the calling process and ``shards`` Ray actors, each
holding one ``morvalen.Engine`` and its files under ``path/shard-<i>/``.

Ids. The coordinator hands out global ids in order, exactly as one engine would, and chunk g
lives on shard ``g % shards`` as its local id ``g // shards``. Local ids keep the order of
global ids within a shard, so a shard's ties by local id are ties by global id. Edges are
stored on the shard that owns their source, with both ends as global ids.

Queries. A fused query is computed as one engine computes it, in one call to each shard:
the vector list is the global ranking of the shards' best 2 x top_k hits (merged by
distance, ties by id); the keyword list is BM25 with corpus-wide statistics, which the
coordinator keeps (document count, total length and every term's document frequency, summed
from what the shards report when they start and from the change every acknowledged write
reports) and sends along, so each shard scores its documents as one engine would; each shard
also returns the out-edges of its hits, of which the coordinator follows those of the seeds
that survive the merge (the graph step); and ``morvalen.fuse`` adds the terms with the
engine's own float arithmetic. The coordinator also keeps every chunk's modality, so a
modality filter costs no call either.

Shards serve ``concurrency`` calls at once (a threaded Ray actor): reads run side by side
on the shard's cores, writes run alone (see ``shard``).

Durability. Each shard writes every batch it accepts to an append-only log beside its
snapshot, and fsyncs it before the coordinator acknowledges the call. A record is length +
CRC-32 + a JSON header + raw little-endian arrays (data only: nothing in the log is ever
executed). A shard actor that dies is restarted by Ray and rebuilds its engine from the
snapshot and the log; a torn last record (a write cut short) is dropped. ``save`` writes a
new snapshot generation and starts an empty log; a shard whose log has grown past
``autosave_rows`` or ``autosave_bytes`` since its snapshot saves by itself, which bounds the
log a restart replays. A write that fails on any of its shards (an error, a shard lost, no
answer within ``write_timeout``) is never acknowledged and is taken back at once on every
shard that has it; until that is confirmed, reads and writes are refused, and the next
``open`` rolls it back, so that every write is on all of its shards or on none and no read
sees a write that failed. One engine folder is open in one coordinator at a time (a lock
file beside the manifest).
"""

from __future__ import annotations

import fcntl
import json
import operator
import os
import pickle
import threading
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

import morvalen
from morvalen import Filter, Modality, _checks, _filter, _native
from morvalen._metadata import field_names
from morvalen.distributed import routing
from morvalen.distributed.coalescer import Coalescer
from morvalen.distributed.files import FORMAT, KIND, MANIFEST, inside, write_atomic
from morvalen.distributed.keyword_stats import KeywordStats
from morvalen.distributed.log_format import pack_strings
from morvalen.distributed.shard import CallKilledShardError, Shard

try:
    import ray
    from ray.exceptions import GetTimeoutError, RayActorError, RayTaskError
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "morvalen.distributed needs Ray: install the extra, e.g. pip install 'morvalen-py[distributed]'"
    ) from exc


class ShardUnavailableError(RuntimeError):
    """One or more shards did not answer: restarting past the timeout, or gone for good."""

    def __init__(self, shards: Sequence[int], message: str) -> None:
        self.shards = tuple(shards)
        names = ", ".join(str(s) for s in self.shards)
        super().__init__(f"shard{'s' if len(self.shards) > 1 else ''} {names} {message}")


@dataclass(frozen=True)
class NodeRecord:
    """The stored record of a chunk, as ``morvalen.NodeData`` but with its global id."""

    global_id: int
    modality: Modality
    metadata: str


@dataclass(frozen=True)
class _Settings:
    """The waits and automatic saves of one ShardedEngine (see its arguments)."""

    timeout: float
    write_timeout: float | None
    start_timeout: float | None
    lock_wait: float
    autosave_rows: int | None
    autosave_bytes: int | None

    def __post_init__(self) -> None:
        for name in ("autosave_rows", "autosave_bytes"):
            value = getattr(self, name)
            if value is not None:
                object.__setattr__(self, name, _checks.count(value, name, 1))
        for name in ("write_timeout", "start_timeout"):
            value = getattr(self, name)
            if value is not None and not float(value) > 0:
                raise ValueError(f"{name} must be > 0 or None, got {value!r}")


class _ShardProcess(Shard):
    """A shard in its own process, as a Ray actor (the plain class stays usable without
    Ray). Its calls are known apart by their Ray task id, which stays the same when Ray sends
    a call again after a restart. A restarted shard waits for its folder's lock as long as
    its predecessor holds it: no other engine can hold it while this one's coordinator holds
    the engine's lock, and a constructor that gave up would end the shard for good."""

    def __init__(self, directory: str, config: dict[str, Any]) -> None:
        if ray.get_runtime_context().was_current_actor_reconstructed:
            config = {**config, "lock_wait": None}
        super().__init__(directory, config)

    def _call_id(self) -> str | None:
        return str(ray.get_runtime_context().get_task_id())

    def ping(self, value: Any = None) -> Any:
        """An empty call: what a call to a shard costs, apart from its work."""
        return value


_ShardActor = ray.remote(_ShardProcess)

def _pack(request: tuple[Any, ...]) -> bytes:
    """A shard's request as one bytes object (see Shard.answer)."""
    return pickle.dumps(request, protocol=pickle.HIGHEST_PROTOCOL)


LOCK = "lock"  # the engine's lock file, beside the manifest
AUTOSAVE_ROWS = 50_000
AUTOSAVE_BYTES = 256 << 20
CONCURRENCY = 4  # calls a shard serves at once, by default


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
        write_timeout: seconds a write (add, add_edges, delete, save) waits for its
            shards, restarts included, before it fails naming those that did not answer
            and is taken back (None: no limit).
        start_timeout: seconds the constructor and ``open`` wait for the shards to load
            their snapshots and replay their logs (None: as long as that takes).
        lock_wait: seconds a starting shard waits for its folder's lock, which the process
            of an engine closed or killed just before may still hold. A shard that Ray
            restarts waits as long as it takes.
        autosave_rows, autosave_bytes: a shard whose log holds this many rows (chunks
            added or deleted) or bytes since its last snapshot saves a new one after the
            write that got it there, in the background (reads and writes of that shard
            queue behind it). This bounds what a restart or ``open`` replays: about 11 s
            for the default 50,000 rows at the 4,500 rows a second replay was measured at.
            None: never.
        max_restarts: restarts Ray makes of a shard actor that dies (-1: no limit).
        concurrency: calls each shard serves at once (Ray's ``max_concurrency`` of its
            actor): reads run side by side on the shard's threads, writes alone.
        actor_options: further Ray actor options (resources, scheduling strategy). A shard
            rebuilds itself from its folder, so on a cluster the path must be storage that
            every node sees, or the actors must be pinned to their nodes.
        indexed_fields: metadata fields that ``where`` can select on, as for
            ``morvalen.Engine``; kept in the manifest, so ``open`` restores them.
        traversal: what each shard's unfiltered vector searches walk on, as for
            ``morvalen.Engine`` (None: its default for the graph); kept in the manifest,
            so ``open`` restores it unless told otherwise.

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
        write_timeout: float | None = 300.0,
        start_timeout: float | None = None,
        lock_wait: float = 30.0,
        autosave_rows: int | None = AUTOSAVE_ROWS,
        autosave_bytes: int | None = AUTOSAVE_BYTES,
        max_restarts: int = 4,
        actor_options: dict[str, Any] | None = None,
        indexed_fields: Sequence[str] = (),
        traversal: str | None = None,
        concurrency: int = CONCURRENCY,
    ) -> None:
        dim, M, ef_construction = _checks.settings(dim, M, ef_construction, graph, build)
        if traversal is None:
            traversal = _checks.default_traversal(graph)
        _checks.choice(traversal, "traversal", _checks.TRAVERSALS)
        fields = field_names(indexed_fields)
        shards = _checks.count(shards, "shards", 1)
        if threads is not None:
            threads = _checks.count(threads, "threads", 1)
        base = Path(path)
        if (base / MANIFEST).exists():
            raise FileExistsError(f"{base} already holds a sharded engine: open it with ShardedEngine.open")
        base.mkdir(parents=True, exist_ok=True)
        leftovers = sorted(p.name for p in base.glob("shard-*"))
        if leftovers:
            raise FileExistsError(f"{base} holds shard folders ({', '.join(leftovers)}) but no manifest")
        manifest = {"kind": KIND, "format": FORMAT, "dim": dim, "shards": shards, "M": M,
                    "ef_construction": ef_construction, "graph": graph, "build": build, "traversal": traversal}
        if fields:
            manifest["indexed_fields"] = list(fields)
        self._take_engine_lock(base)
        try:
            write_atomic(base / MANIFEST, json.dumps(manifest, indent=2).encode())
        except BaseException:
            self._release_engine_lock()
            raise
        self._start(base, manifest, threads, max_restarts, {"max_concurrency": concurrency, **(actor_options or {})},
                    _Settings(timeout, write_timeout, start_timeout, lock_wait, autosave_rows, autosave_bytes))

    @classmethod
    def open(
        cls,
        path: str | os.PathLike[str],
        threads: int | None = None,
        *,
        timeout: float = 60.0,
        write_timeout: float | None = 300.0,
        start_timeout: float | None = None,
        lock_wait: float = 30.0,
        autosave_rows: int | None = AUTOSAVE_ROWS,
        autosave_bytes: int | None = AUTOSAVE_BYTES,
        max_restarts: int = 4,
        actor_options: dict[str, Any] | None = None,
        traversal: str | None = None,
        concurrency: int = CONCURRENCY,
    ) -> ShardedEngine:
        """Starts the shards of a sharded engine saved under path: each loads its snapshot and
        replays its log. A write that reached only some of its shards (never acknowledged)
        is rolled back. Refused while another ShardedEngine has the folder open. Arguments
        as for the constructor; ``traversal`` None keeps the manifest's (the default for
        the graph when it names none), another value applies until the engine is closed."""
        base = Path(path)
        manifest = json.loads(inside(base, MANIFEST).read_text())
        if not isinstance(manifest, dict) or manifest.get("kind") != KIND or manifest.get("format") != FORMAT:
            raise ValueError(f"{base / MANIFEST} is not a sharded engine manifest of format {FORMAT}")
        for key in ("dim", "shards", "M", "ef_construction"):
            if not isinstance(manifest.get(key), int) or isinstance(manifest.get(key), bool):
                raise ValueError(f"{base / MANIFEST}: {key} must be an int, got {manifest.get(key)!r}")
        _checks.settings(manifest["dim"], manifest["M"], manifest["ef_construction"], manifest["graph"],
                         manifest["build"])
        _checks.count(manifest["shards"], "shards", 1)
        field_names(manifest.get("indexed_fields", ()))
        manifest.setdefault("traversal", _checks.default_traversal(manifest["graph"]))
        _checks.choice(manifest["traversal"], "traversal", _checks.TRAVERSALS)
        if traversal is not None:
            _checks.choice(traversal, "traversal", _checks.TRAVERSALS)
            manifest["traversal"] = traversal
        if threads is not None:
            threads = _checks.count(threads, "threads", 1)
        settings = _Settings(timeout, write_timeout, start_timeout, lock_wait, autosave_rows, autosave_bytes)
        engine = cls.__new__(cls)
        engine._take_engine_lock(base)
        engine._start(base, manifest, threads, max_restarts, {"max_concurrency": concurrency, **(actor_options or {})},
                      settings)
        return engine

    # -- the engine's lock -----------------------------------------------------------------

    def _take_engine_lock(self, base: Path) -> None:
        """An exclusive lock on the engine's folder for this coordinator's life, so that a
        second coordinator never starts shards that wait for, and may take, the locks of
        this one's restarting shards. Released by close (or the process's end)."""
        fd = os.open(inside(base, LOCK), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(fd, 64, 0).decode(errors="replace").strip() or "unknown"
            os.close(fd)
            raise RuntimeError(f"{base} is open in another ShardedEngine (process {holder}); "
                               "close that one first") from None
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        self._lock_fd = fd

    def _release_engine_lock(self) -> None:
        if getattr(self, "_lock_fd", -1) >= 0:
            os.close(self._lock_fd)
            self._lock_fd = -1

    def _start(self, base: Path, manifest: dict[str, Any], threads: int | None, max_restarts: int,
               actor_options: dict[str, Any] | None, settings: _Settings) -> None:
        """Starts the shards and waits for them; a start that fails stops every shard it
        started and releases the engine's lock, so that nothing keeps the folder."""
        self._actors = []
        try:
            self._start_shards(base, manifest, threads, max_restarts, actor_options, settings)
        except BaseException:
            for a in self._actors:
                ray.kill(a, no_restart=True)
            self._actors = []
            self._release_engine_lock()
            raise

    def _start_shards(self, base: Path, manifest: dict[str, Any], threads: int | None, max_restarts: int,
                      actor_options: dict[str, Any] | None, settings: _Settings) -> None:
        self._path = base
        self._manifest = manifest
        self._shards = manifest["shards"]
        self._timeout = float(settings.timeout)
        self._settings = settings
        self._lock = threading.Lock()  # one write (or save) at a time
        self._batches = Coalescer()  # concurrent queries of the same settings, sent together
        self._settling = threading.Lock()  # one taking back of a failed write at a time
        self._broken: str | None = None
        self._failed: str | None = None  # a failed write not yet taken back everywhere
        self._failed_write = 0  # its number
        self._unsettled: dict[int, Any] = {}  # its shards: the rollback call in flight, or None
        self._saving: dict[int, Any] = {}  # automatic saves in flight, by shard
        self._save_after: dict[int, tuple[int, int]] = {}  # log rows and bytes before a retried save
        options = {"max_restarts": max_restarts, "max_task_retries": -1, "num_cpus": 0}
        options.update(actor_options or {})
        options["max_concurrency"] = _checks.count(options.get("max_concurrency", 1), "concurrency", 1)
        folders = [inside(base, f"shard-{i}") for i in range(self._shards)]  # all checked first
        for i, folder in enumerate(folders):
            config = {**{k: manifest[k] for k in ("dim", "M", "ef_construction", "graph", "build", "traversal")},
                      "threads": threads, "shard": i, "shards": self._shards, "lock_wait": settings.lock_wait,
                      "indexed_fields": list(manifest.get("indexed_fields", ())),
                      "concurrency": options["max_concurrency"]}
            self._actors.append(_ShardActor.options(**options).remote(str(folder), config))
        statuses = self._gather(self._send("status"), list(range(self._shards)), settings.start_timeout)
        statuses = self._roll_back_partial(statuses)
        sizes = [s["size"] for s in statuses]
        total = sum(sizes)
        expected = routing.sizes_dealt(total, self._shards)
        if sizes != expected:
            raise RuntimeError(f"{base}: shard sizes {sizes} do not form {total} chunks dealt in turn "
                               f"(expected {expected})")
        self._size = total
        self._deleted = np.zeros(total, dtype=bool)
        if any(s["deleted"] for s in statuses):
            deleted = self._gather(self._send("deleted_ids"), list(range(self._shards)), settings.start_timeout)
            self._deleted[np.concatenate(deleted)] = True
        self._modalities = np.zeros(total, dtype=np.uint8)
        for s, codes in enumerate(self._gather(self._send("modalities"), list(range(self._shards)),
                                               settings.start_timeout)):
            self._modalities[s::self._shards] = codes
        self._keywords = KeywordStats(statuses[0]["analysis"])
        self._load_keywords(settings.start_timeout)
        self._keywords_stale = False
        self._seq = [s["seq"] for s in statuses]
        self._write = max(s["write"] for s in statuses)

    def _load_keywords(self, timeout: float | None) -> None:
        """The corpus-wide keyword statistics from every shard's whole vocabulary, made
        aside and then put in place, so that a read never sees them half made."""
        vocabularies = self._gather(self._send("keyword_vocabulary"), list(range(self._shards)), timeout)
        fresh = KeywordStats(self._keywords.analysis)
        for vocabulary in vocabularies:
            fresh.add_vocabulary(*vocabulary)
        self._keywords = fresh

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
        self._gather([self._actors[i].rollback.remote(last) for i in holders], holders, self._settings.start_timeout)
        return self._gather(self._send("status"), list(range(self._shards)), self._settings.start_timeout)

    # -- calls to the shards --------------------------------------------------------------

    def _gather(self, refs: list[Any], shards: list[int], timeout: float | None) -> list[Any]:
        """Every shard's answer, or ShardUnavailableError naming those that did not answer
        (or whose process died during the call, which is then not run again)."""
        try:  # the usual case in one Ray call; the answers are then looked at one by one
            return list(ray.get(refs, timeout=timeout))
        except GetTimeoutError:
            timeout_left = 0.0
        except Exception:  # noqa: BLE001 - named below, shard by shard, once all have answered
            timeout_left = timeout
        _, pending = ray.wait(refs, num_returns=len(refs), timeout=timeout_left)
        if pending:
            late = set(pending)
            raise ShardUnavailableError(
                [s for r, s in zip(refs, shards) if r in late],
                f"did not answer within {timeout:g} s (restarting, hung, or lost)",
            )
        out = []
        for ref, shard in zip(refs, shards):
            try:
                out.append(ray.get(ref))
            except RayActorError as exc:
                raise ShardUnavailableError([shard], f"is gone and will not be restarted: {exc}") from None
            except RayTaskError as exc:
                if isinstance(exc.cause, CallKilledShardError):
                    raise ShardUnavailableError(
                        [shard], f"died while running this call and restarted without it: {exc.cause}") from None
                raise
        return out

    def _status(self) -> list[dict[str, Any]]:
        return self._gather(self._send("status"), list(range(self._shards)), self._timeout)

    def _settle(self, timeout: float | None) -> None:
        """Takes the failed write back on each of its shards not yet confirmed: sends the
        rollback (again, if the last one failed) and waits up to timeout for the answers."""
        for s, ref in self._unsettled.items():
            if ref is None:
                self._unsettled[s] = self._actors[s].rollback.remote(self._failed_write)
        refs = list(self._unsettled.values())
        ray.wait(refs, num_returns=len(refs), timeout=timeout)
        for s, ref in list(self._unsettled.items()):
            try:
                ray.get(ref, timeout=0)
            except GetTimeoutError:
                continue  # still running: waited for on the next call
            except Exception:  # noqa: BLE001 - a shard that could not confirm: asked again
                self._unsettled[s] = None
                continue
            del self._unsettled[s]
        if not self._unsettled:
            self._failed = None

    def _consistent(self) -> None:
        """Refuses the call while a failed write may still be on some shard."""
        if self._failed is None:
            return
        with self._settling:
            if self._failed is not None:
                self._settle(self._timeout)
            if self._failed is None:
                return
            names = ", ".join(str(s) for s in sorted(self._unsettled))
            raise RuntimeError(
                f"a write failed part-way ({self._failed}) and is not yet taken back on shard "
                f"{names}; reads and writes are refused until it is: reopen with "
                f"ShardedEngine.open({str(self._path)!r}) to roll it back")

    def _writable(self) -> None:
        self._consistent()
        if self._broken is not None:
            raise RuntimeError(f"a write failed part-way ({self._broken}); no further writes are taken: "
                               f"reopen with ShardedEngine.open({str(self._path)!r}) to roll it back")

    def _write_to(self, method: str, parts: dict[int, tuple[dict[str, Any], dict[str, np.ndarray]]]) -> list[dict[str, Any]]:
        """Sends one write's parts to their shards and waits until each has made its part
        durable. A write that fails on any shard is taken back on all of them (its number is
        not used again); reads and writes wait for that to be confirmed."""
        self._reap_saves()
        shards = sorted(parts)
        self._write += 1
        refs = []
        for s in shards:
            header, arrays = parts[s]
            header = {**header, "seq": self._seq[s] + 1, "write": self._write, "participants": shards}
            refs.append(getattr(self._actors[s], method).remote(header, arrays))
        try:
            statuses = self._gather(refs, shards, self._settings.write_timeout)
        except BaseException as exc:
            self._failed = f"{method} of write {self._write}: {exc}"
            with self._settling:
                self._failed_write = self._write
                self._unsettled = {s: None for s in shards}
                self._settle(self._timeout)
            raise
        for s in shards:
            self._seq[s] += 1
        reports = [st.get("keyword") for st in statuses]
        if any(r is None for r in reports):  # a shard restarted after making the write:
            self._keywords_stale = True      # the next read asks every shard again
        else:
            for report in reports:
                self._keywords.change(report)
        self._autosave(statuses)
        return statuses

    # -- automatic saves ------------------------------------------------------------------

    def _autosave(self, statuses: list[dict[str, Any]]) -> None:
        """Starts a save on each shard whose log has reached a threshold; the save runs after
        the write in the shard's call order, and the write returns without waiting for it."""
        rows, size = self._settings.autosave_rows, self._settings.autosave_bytes
        for st in statuses:
            s = st["shard"]
            if s in self._saving:
                continue
            floor_rows, floor_bytes = self._save_after.get(s, (0, 0))
            if ((rows is not None and st["log_rows"] >= max(rows, floor_rows))
                    or (size is not None and st["log_bytes"] >= max(size, floor_bytes))):
                self._saving[s] = (self._actors[s].save.remote(), st["log_rows"], st["log_bytes"])

    def _reap_saves(self, timeout: float | None = 0) -> None:
        """Collects finished automatic saves. One that failed is reported as a warning and
        tried again once the log has grown by another threshold."""
        if not self._saving:
            return
        refs = [ref for ref, _, _ in self._saving.values()]
        ray.wait(refs, num_returns=len(refs), timeout=timeout)
        for s, (ref, rows, size) in list(self._saving.items()):
            try:
                ray.get(ref, timeout=0)
            except GetTimeoutError:
                continue
            except Exception as exc:  # noqa: BLE001 - the log keeps the writes; only its length grows
                self._save_after[s] = (rows + (self._settings.autosave_rows or 0),
                                       size + (self._settings.autosave_bytes or 0))
                warnings.warn(f"automatic save of shard {s} failed ({exc}); its log keeps every write "
                              "and it is tried again later", RuntimeWarning, stacklevel=3)
            else:
                self._save_after.pop(s, None)
            del self._saving[s]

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
        n, rows, texts, metadata, modalities = _checks.add_args(self.dim, vectors, texts, metadata, modality)
        if rows is not None:
            _checks.finite(rows, "add", "vectors")
        codes = np.array([int(m) for m in modalities], dtype=np.uint8)
        packed_texts = pack_strings(texts, "texts") if texts is not None else None
        packed_meta = pack_strings(metadata, "metadata") if metadata is not None else None

        with self._lock:
            self._writable()
            first = self._size
            _checks.room(first, n)
            if n == 0:
                return np.arange(first, first, dtype=np.uint32)
            parts = routing.add_parts(first, n, self._shards, codes, rows, packed_texts, packed_meta)
            statuses = self._write_to("add", parts)
            for st in statuses:
                s = st["shard"]
                want = parts[s][0]["first"] + parts[s][0]["n"]
                if st["size"] != want:
                    self._broken = f"shard {s} holds {st['size']} chunks after an add, expected {want}"
                    raise RuntimeError(self._broken)
            # The arrays grow before the size, so that a read on another thread never
            # sees a size longer than they are.
            self._deleted = np.concatenate([self._deleted, np.zeros(n, dtype=bool)])
            self._modalities = np.concatenate([self._modalities, np.broadcast_to(codes, (n,))])
            self._size = first + n
        return np.arange(first, first + n, dtype=np.uint32)

    def delete(self, ids: Any) -> None:
        """Deletes chunks, as ``morvalen.Engine.delete``: each shard deletes the chunks it
        owns and drops its edges into any of them, so keyword scores stay those of one engine.
        Returns once every shard has logged and synced its part. Every id is checked first
        (IndexError, DeletedChunkError, ValueError naming it): a refused call changes nothing."""
        with self._lock:
            self._writable()
            gone = _checks.known_ids(ids, "ids", self._size, "delete")
            _checks.live(gone, self._deleted, "delete")
            if gone.size == 0:
                return
            self._write_to("delete", routing.delete_parts(gone, self._shards))
            self._deleted[gone] = True

    def is_deleted(self, ids: Any) -> np.ndarray:
        """Whether each id was deleted (bool array), as ``morvalen.Engine.is_deleted``."""
        return self._deleted[_checks.known_ids(ids, "ids", self._size)]

    @property
    def live_count(self) -> int:
        """The number of chunks held: ``len(se)`` minus the deleted ones."""
        return self._size - int(self._deleted.sum())

    def add_edges(self, sources: Any, targets: Any, edge_types: Any, check_ids: bool = True) -> None:
        """Adds directed edges sources[i] -> targets[i], as ``morvalen.Engine.add_edges``;
        each edge is stored on the shard that owns its source. Every id is checked first
        (IndexError naming the row): a refused call adds nothing."""
        s, t, types = _checks.edges(sources, targets, edge_types)
        with self._lock:
            self._writable()
            if check_ids:
                _checks.ingested(s, t, self._size)
                _checks.not_deleted(s, self._deleted, "add_edges", "sources")
                _checks.not_deleted(t, self._deleted, "add_edges", "targets")
            if s.size == 0:
                return
            self._write_to("add_edges", routing.edge_parts(s, t, types, self._shards))

    def save(self) -> None:
        """Every shard writes a new snapshot and starts an empty log."""
        with self._lock:
            self._writable()
            self._reap_saves(self._settings.write_timeout)
            self._gather(self._send("save"), list(range(self._shards)), self._settings.write_timeout)

    # -- reads ----------------------------------------------------------------------------

    # A call to the shards is split into sending (Ray references) and collecting. A query is
    # one call to every shard: its vector hits, its keyword hits scored with the statistics
    # the coordinator keeps, and the out-edges of those hits.

    def _send(self, method: str, *args: Any) -> list[Any]:
        if not self._actors:
            raise RuntimeError("this ShardedEngine is closed")
        return [getattr(a, method).remote(*args) for a in self._actors]

    def _collect(self, refs: list[Any]) -> list[Any]:
        return self._gather(refs, list(range(self._shards)), self._timeout)

    def _send_each(self, method: str, args_of: Any) -> list[Any]:
        """method on every shard, with the arguments args_of(shard index) gives."""
        if not self._actors:
            raise RuntimeError("this ShardedEngine is closed")
        return [getattr(a, method).remote(*args_of(s)) for s, a in enumerate(self._actors)]

    def _text_stats(self, texts: list[str]) -> list[morvalen.TextStats]:
        """The corpus-wide keyword statistics of each text, from the coordinator's sums
        (asked of every shard again first when a write's report was lost to a restart)."""
        if self._keywords_stale:
            with self._lock:  # no write changes the statistics while they are asked again
                if self._keywords_stale:
                    self._load_keywords(self._timeout)
                    self._keywords_stale = False
        return self._keywords.of(texts)

    def _allowed(self, filter: Any, modality: Any) -> np.ndarray | None:
        """The call's allow-mask over global ids (None: every chunk), with Engine's checks
        and messages, made before anything is sent. Modalities are the coordinator's own
        record of every chunk's."""
        mask = _filter.mask(filter, self._size)
        modalities = _filter.modalities(modality)
        if modalities:
            of_modality = np.isin(self._modalities[:self._size], [int(m) for m in modalities])
            mask = of_modality if mask is None else mask & of_modality
        return mask

    def _part(self, mask: np.ndarray | None, shard: int) -> np.ndarray | None:
        """A global mask cut to one shard's chunks, by local id (chunk g is local g // shards
        of shard g % shards)."""
        return None if mask is None else np.ascontiguousarray(mask[shard::self._shards])

    def _one_round(
        self, rows: np.ndarray | None, texts: list[str] | None, k: int, ef: int,
        mask: np.ndarray | None, plan: str, edges: bool, distances: bool = False,
    ) -> tuple[Any, Any, list[Any]]:
        """The global vector ranking of rows and keyword ranking of texts, k each (either
        may be None: (m, k) int64 ids with -1 padding, of allowed chunks only with a mask;
        with distances, (ids, distances or scores) pairs), and each shard's out-edges of its
        hits (with edges), from one call to every shard."""
        stats = None if texts is None else self._text_stats(texts)
        whole = None if mask is not None else _pack((rows, k, ef, texts, stats, None, plan, edges))
        answers = [pickle.loads(a) for a in self._collect(self._send_each(
            "answer", lambda s: (whole or _pack((rows, k, ef, texts, stats, self._part(mask, s), plan, edges)),)))]
        vector = keyword = None
        if rows is not None:
            vector = routing.vector_merge([a[0] for a in answers], k, ef)
        if texts is not None:
            keyword = routing.merge([a[1][0] for a in answers], [a[1][1] for a in answers], k, descending=True)
        if not distances:
            vector = None if vector is None else vector[0]
            keyword = None if keyword is None else keyword[0]
        return vector, keyword, [a[2] for a in answers]

    def _expand(self, seed_rows: list[np.ndarray]) -> list[np.ndarray]:
        """One-hop targets of each row's seeds: each shard is asked about the seeds it owns
        (it holds the edges leaving them); the answers are joined per row."""
        S = self._shards
        per_shard = routing.seeds_by_shard(seed_rows, S)
        answers = self._collect([a.expand.remote(per_shard[s]) for s, a in enumerate(self._actors)])
        return [np.concatenate([answers[s][r] for s in range(S)]) for r in range(len(seed_rows))]

    def where(self, conditions: dict[str, Any] | None = None, /, **fields: Any) -> Filter:
        """``morvalen.Engine.where`` over every shard: a ``Filter`` of global ids."""
        merged = {**(conditions or {}), **fields}
        indexed = tuple(self._manifest.get("indexed_fields", ()))
        if not indexed:
            raise ValueError(f"this engine indexes no metadata field (asked for {', '.join(map(repr, merged)) or 'none'}); "
                             "name the fields with ShardedEngine(..., indexed_fields=...)")
        if not merged:
            raise ValueError("where needs at least one condition, field=value or field=[values]")
        for f in merged:
            if f not in indexed:
                raise ValueError(f"{f!r} is not an indexed field (indexed: {', '.join(indexed)})")
        self._consistent()
        parts = self._collect(self._send("where", merged))
        return Filter(np.concatenate(parts) if parts else np.empty(0, dtype=np.int64))

    @property
    def indexed_fields(self) -> tuple[str, ...]:
        """The metadata fields ``where`` can select on."""
        return tuple(self._manifest.get("indexed_fields", ()))

    def search(self, queries: Any, k: int = 10, ef: int = 50, filter: Any = None, plan: str = "auto",
               modality: Any = None) -> tuple[np.ndarray, np.ndarray]:
        """Vector search as ``morvalen.Engine.search``: (m, k) int64 global ids (-1 padding)
        and float32 cosine distances (inf padding), nearest first, equal distances by id.
        ``filter``, ``plan`` and ``modality`` as for ``Engine.search``: each shard searches
        its part of the allowed chunks."""
        rows = _checks.rows(queries, self.dim, "queries")
        k = _checks.count(k, "k")
        ef = _checks.count(ef, "ef")
        _checks.finite(rows, "search", "queries")
        plan = _filter.plan(plan)
        self._consistent()
        mask = self._allowed(filter, modality)
        return self._one_round(rows, None, k, ef, mask, plan, False, distances=True)[0]

    def search_text(self, texts: Sequence[str] | str, k: int = 10, filter: Any = None,
                    modality: Any = None) -> tuple[np.ndarray, np.ndarray]:
        """BM25 search as ``morvalen.Engine.search_text``, with statistics of the whole
        corpus: (m, k) int64 global ids (-1 padding) and float32 scores (-inf padding).
        ``filter`` and ``modality`` as for ``Engine.search_text``."""
        if isinstance(texts, str):
            texts = [texts]
        text_list = _checks.strings(texts, "texts", None)
        k = _checks.count(k, "k")
        self._consistent()
        mask = self._allowed(filter, modality)
        if k == 0 or not text_list:
            return np.full((len(text_list), k), -1, dtype=np.int64), np.full((len(text_list), k), -np.inf, dtype=np.float32)
        return self._one_round(None, text_list, k, 0, mask, "auto", False, distances=True)[1]

    def query(
        self,
        queries: Any = None,
        texts: Sequence[str | None] | str | None = None,
        top_k: int = 10,
        ef: int = 50,
        weights: tuple[float, float, float] = (1.0, 1.0, 1.0),
        rrf_k: float = 60.0,
        filter: Any = None,
        plan: str = "auto",
        modality: Any = None,
    ) -> list[list[tuple[int, float]]]:
        """Fused queries as ``morvalen.Engine.query``: one list of (global_id, score) per row,
        best first, ties by id; queries=None means keyword only, texts=None vector only.
        ``filter``, ``plan`` and ``modality`` as for ``Engine.query``."""
        rows, text_list, m, w = _checks.query_args(self.dim, queries, texts, weights)
        top_k = _checks.count(top_k, "top_k")
        ef = _checks.count(ef, "ef")
        rrf_k = float(rrf_k)
        if rows is not None:
            _checks.finite(rows, "query", "queries")
        _checks.fusion(w, rrf_k)
        plan = _filter.plan(plan)
        self._consistent()
        mask = self._allowed(filter, modality)
        if self._size == 0 or top_k == 0 or m == 0:
            return [[] for _ in range(m)]
        if mask is not None:
            return self._fused(rows, text_list, m, top_k, ef, w, rrf_k, mask, plan)
        # Unfiltered calls of the same settings from several threads at once go to the
        # shards together (each row is answered as if alone).
        key = ("query", rows is not None, text_list is not None, top_k, ef, w, rrf_k, plan)
        return self._batches.run(key, (rows, text_list, m), lambda calls: self._fused_calls(calls, top_k, ef, w, rrf_k, plan))

    def _fused_calls(self, calls: list[tuple[Any, Any, int]], top_k: int, ef: int,
                     w: tuple[float, float, float], rrf_k: float, plan: str) -> list[list[list[tuple[int, float]]]]:
        """The fused answers of several callers' rows in one round, split back per caller."""
        if len(calls) == 1:
            return [self._fused(*calls[0], top_k, ef, w, rrf_k, None, plan)]
        rows = None if calls[0][0] is None else np.concatenate([c[0] for c in calls])
        texts = None if calls[0][1] is None else [t for c in calls for t in c[1]]
        answers = self._fused(rows, texts, sum(c[2] for c in calls), top_k, ef, w, rrf_k, None, plan)
        out, at = [], 0
        for c in calls:
            out.append(answers[at:at + c[2]])
            at += c[2]
        return out

    def _fused(self, rows: np.ndarray | None, text_list: list[str | None] | None, m: int, top_k: int, ef: int,
               w: tuple[float, float, float], rrf_k: float, mask: np.ndarray | None,
               plan: str) -> list[list[tuple[int, float]]]:
        """Fused answers of m rows from one call to every shard: the merged vector and
        keyword lists (2 top_k each, as one engine asks for), the one-hop targets of their
        ids from the out-edges the shards sent, fused with the engine's arithmetic."""
        k = 2 * top_k  # each list is asked for 2 x top_k hits, as in one engine
        empty = np.empty(0, dtype=np.uint32)
        vector_lists = [empty] * m
        keyword_lists = [empty] * m
        asked = [r for r in range(m) if text_list[r]] if text_list is not None and w[1] != 0.0 else []
        vector_rows = rows if w[0] != 0.0 else None
        asked_texts = [str(text_list[r]) for r in asked] if text_list is not None and asked else None
        if vector_rows is None and asked_texts is None:
            vector = keyword = None
            out_edges: list[Any] = []
        else:
            vector, keyword, out_edges = self._one_round(vector_rows, asked_texts, k, ef, mask, plan, w[2] != 0.0)
        if vector is not None:
            vector_lists = [r[r >= 0].astype(np.uint32) for r in vector]
        if keyword is not None:
            for r, row in zip(asked, keyword):
                keyword_lists[r] = row[row >= 0].astype(np.uint32)
        neighbours = [empty] * m
        if w[2] != 0.0 and out_edges:
            seeds = [np.concatenate([v, kw]) for v, kw in zip(vector_lists, keyword_lists)]
            neighbours = routing.neighbours_by_row(seeds, out_edges, self._shards, mask)
        return [_native.fuse(vector_lists[r], keyword_lists[r], neighbours[r], top_k, w, rrf_k) for r in range(m)]

    def expand(self, seeds: Any) -> np.ndarray:
        """The one-hop graph step over all shards: distinct targets (uint32, ascending) of the
        edges leaving any seed, without the seeds themselves."""
        s = np.unique(_checks.ids(seeds, "seeds"))
        self._consistent()
        targets = self._expand([s])[0]
        return np.setdiff1d(targets, s).astype(np.uint32)

    def node(self, global_id: int) -> NodeRecord:
        """The stored record of a chunk (IndexError when the id was never returned by add)."""
        gid = operator.index(global_id)
        if not 0 <= gid < self._size:
            raise IndexError(f"global_id {gid} is out of range (size {self._size})")
        if self._deleted[gid]:
            raise morvalen.DeletedChunkError(f"node{_checks.DASH}chunk {gid} was deleted")
        self._consistent()
        shard = gid % self._shards
        modality, metadata = self._gather([self._actors[shard].node.remote(gid // self._shards)], [shard],
                                          self._timeout)[0]
        return NodeRecord(gid, Modality(modality), metadata)

    def status(self) -> list[dict[str, Any]]:
        """Each shard's size, edge count, snapshot generation, log length (bytes and rows)
        and process id, once the automatic saves in progress have finished (a shard serves
        calls side by side, so a status could otherwise overtake a save)."""
        with self._lock:
            self._reap_saves(self._timeout)
        return self._status()

    def close(self) -> None:
        """Stops the shard actors (their files stay: reopen with ``ShardedEngine.open``),
        after the automatic saves in progress, and releases the engine's folder."""
        if self._actors:
            self._reap_saves(self._settings.write_timeout)
        refs = [a.close.remote() for a in self._actors]
        ray.wait(refs, num_returns=len(refs), timeout=self._timeout)
        for a in self._actors:
            ray.kill(a, no_restart=True)
        self._actors = []
        self._release_engine_lock()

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
    def traversal(self) -> str:
        """What the shards' unfiltered vector searches walk on: one of morvalen.TRAVERSALS."""
        return str(self._manifest["traversal"])

    @property
    def path(self) -> Path:
        return self._path

    @property
    def actors(self) -> list[Any]:
        """The shard actors' handles, shard i at index i."""
        return list(self._actors)

    @property
    def edge_count(self) -> int:
        self._consistent()
        return sum(s["edges"] for s in self._status())

    def __repr__(self) -> str:
        return f"<morvalen.distributed.ShardedEngine size={self._size} shards={self._shards} path={str(self._path)!r}>"
