"""Documents with string ids over one ``morvalen.Engine``: the layer both framework adapters share.

The frameworks name documents by strings that the caller chooses and may reuse (adding an id
again replaces the document); the engine hands out integer ids that are never reused. A
``DocumentStore`` keeps the map between the two and each live chunk's metadata (a JSON
object, also stored as the chunk's metadata in the engine, which keeps the text), and saves
the map as one JSON file beside the engine's snapshot. Replacing a document is the engine's
``replace``, which moves the chunk's edges onto the new chunk; deleting one is the engine's
``delete``.

Metadata filters are compiled here to the array of allowed integer ids that the engine's
searches take (``filter=``), so any predicate over a document's metadata works.

Nothing here imports a framework.
"""

from __future__ import annotations

import json
import math
import os
import threading
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from morvalen import EdgeType, Engine, fuse

#: Name of the engine's snapshot inside a saved folder.
SNAPSHOT_NAME = "engine.snap"
#: Name of the id map beside it.
DOCUMENTS_NAME = "documents.json"
_FORMAT = "morvalen-documents/1"

Analyser = Callable[[str], str]
Predicate = Callable[["Record"], bool]


class Record:
    """A live document: its string id, its text as given, its metadata.

    The engine keeps each chunk's text, so the store does not keep a second copy: a record
    that the store hands out has its text, one that a filter sees reads it from the engine
    when the filter asks for it.
    """

    __slots__ = ("id", "metadata", "_text", "_load")

    def __init__(
        self, id: str, text: str | None, metadata: dict[str, Any], load: Callable[[], str] | None = None
    ) -> None:
        self.id = id
        self.metadata = metadata
        self._text = text
        self._load = load

    @property
    def text(self) -> str:
        if self._text is None:
            self._text = self._load() if self._load is not None else ""
        return self._text

    def __repr__(self) -> str:
        return f"Record(id={self.id!r}, metadata={self.metadata!r})"


@dataclass(frozen=True)
class Hit:
    """One result of a search: the engine's id, its record and the score the search gave."""

    key: int
    record: Record
    score: float


@dataclass(frozen=True)
class FusedHit:
    """One result of a fused query with the signals that found it: 0-based ranks in the
    vector and keyword lists (None when absent from that list), the vector distance and BM25
    score there, and whether it joined as a graph neighbour of the lists' hits."""

    key: int
    record: Record
    score: float
    vector_rank: int | None
    vector_distance: float | None
    keyword_rank: int | None
    keyword_score: float | None
    graph: bool



class DocumentStore:
    """Documents with string ids over a ``morvalen.Engine``, created on the first add (its
    dimension is the first vectors' length).

    Args:
        analyse: optional text analysis for the keyword index (stemming, stop words): applied
            to every document's text before indexing and to every keyword query. The
            document's own text is kept as given.
        engine_options: keyword arguments of ``morvalen.Engine`` (``M``, ``ef_construction``,
            ``graph``, ``threads``, ``build``, ``analysis``); ``graph`` defaults to
            ``"diverse"``.

    Every call takes one lock: adds, deletes and searches of several threads see the store
    before or after each other's call, never half of one.
    """

    def __init__(self, analyse: Analyser | None = None, engine_options: Mapping[str, Any] | None = None) -> None:
        self.analyse = analyse
        self.engine_options: dict[str, Any] = {"graph": "diverse", **(engine_options or {})}
        self.engine: Engine | None = None
        self._key_of: dict[str, int] = {}
        # Live documents by engine id; their text only when the engine holds an analysed one.
        self._records: dict[int, Record] = {}
        self._lock = threading.RLock()

    # ------------------------------------------------------------------------------ writers

    def add(
        self,
        vectors: Any,
        texts: Sequence[str],
        metadatas: Sequence[Mapping[str, Any] | None] | None = None,
        ids: Sequence[str | None] | None = None,
    ) -> list[str]:
        """Adds documents and returns their ids (a fresh UUID where ids gives none). An id
        that the store holds, or that comes again later in the same call, is replaced: the
        last text wins, and the edges of the id follow it. A refused call changes nothing.

        Raises:
            ValueError: counts that disagree; vectors of the wrong shape or values.
            TypeError: an id that is not a str, metadata that is not a JSON object.
        """
        texts = list(texts)
        n = len(texts)
        metas = [dict(m or {}) for m in metadatas] if metadatas is not None else [{} for _ in range(n)]
        given = list(ids) if ids is not None else [None] * n
        if len(metas) != n or len(given) != n:
            raise ValueError(f"got {n} texts, {len(metas)} metadata and {len(given)} ids: the counts must agree")
        rows = np.asarray(vectors, dtype=np.float32)
        if n == 0:
            return []
        if rows.ndim != 2 or rows.shape[0] != n:
            raise ValueError(f"expected {n} vectors, got an array of shape {rows.shape}")
        # The engine checks each of its calls whole; an add that both adds and replaces makes
        # two, so what either could refuse is checked here first.
        if self.engine is not None and rows.shape[1] != self.engine.dim:
            raise ValueError(f"expected vectors of length {self.engine.dim}, got {rows.shape[1]}")
        bad = np.flatnonzero(~np.isfinite(rows).all(axis=1) | ~rows.any(axis=1))
        if bad.size:
            raise ValueError(f"vector {bad[0]} has a value that is not finite, or is all zeros")
        for i, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"texts[{i}] must be a str, got {type(text).__name__}")
        out: list[str] = []
        for i, sid in enumerate(given):
            if sid is None:
                sid = str(uuid.uuid4())
            elif not isinstance(sid, str):
                raise TypeError(f"ids[{i}] must be a str, got {type(sid).__name__}")
            out.append(sid)
        meta_json = []
        for i, m in enumerate(metas):
            try:
                meta_json.append(json.dumps(m, ensure_ascii=False, allow_nan=False))
            except (TypeError, ValueError) as err:
                raise TypeError(f"metadata of document {i} ({out[i]!r}) is not JSON: {err}") from None
        # The last occurrence of an id within the call is the one stored.
        last = {sid: i for i, sid in enumerate(out)}
        with self._lock:
            engine = self.engine if self.engine is not None else Engine(rows.shape[1], **self.engine_options)
            stored = sorted(last.values())
            new = [i for i in stored if out[i] not in self._key_of]
            replaced = [i for i in stored if out[i] in self._key_of]

            def chunks(rows_i: list[int]) -> tuple[Any, list[str], list[str]]:
                indexed = [self.analyse(texts[i]) if self.analyse else texts[i] for i in rows_i]
                return rows[rows_i], indexed, [meta_json[i] for i in rows_i]

            keys = engine.add(*chunks(new)) if new else np.zeros(0, np.uint32)
            if replaced:
                # One call: searches see the old chunks or the new ones, and each old chunk's
                # edges move onto its replacement.
                old = [self._key_of[out[i]] for i in replaced]
                keys = np.concatenate([keys, engine.replace(np.asarray(old, np.int64), *chunks(replaced))])
                for key in old:
                    del self._records[key]
            self.engine = engine
            for key, i in zip(keys.tolist(), new + replaced):
                self._key_of[out[i]] = key
                self._records[key] = Record(out[i], texts[i] if self.analyse else None, metas[i])
        return out

    def delete(self, ids: Iterable[str] | None = None) -> int:
        """Deletes the documents of the given ids (unknown ids are ignored; None deletes
        every document) with their edges; returns how many were deleted."""
        with self._lock:
            sids = list(self._key_of) if ids is None else [s for s in dict.fromkeys(ids) if s in self._key_of]
            if not sids:
                return 0
            keys = [self._key_of[s] for s in sids]
            assert self.engine is not None
            self.engine.delete(np.asarray(keys, np.int64))
            for sid, key in zip(sids, keys):
                del self._key_of[sid]
                del self._records[key]
            return len(sids)

    def add_edges(self, sources: Sequence[str], targets: Sequence[str], edge_type: EdgeType | Sequence[EdgeType]) -> None:
        """Adds typed edges sources[i] -> targets[i] between held documents (by string id).
        The graph step of a fused query follows them; they stay when either end is replaced
        and go when either end is deleted.

        Raises:
            KeyError: an id the store does not hold, naming it (nothing is added).
            ValueError: sources and targets of different lengths.
        """
        sources, targets = list(sources), list(targets)
        if len(sources) != len(targets):
            raise ValueError(f"got {len(sources)} sources and {len(targets)} targets")
        types = [edge_type] * len(sources) if isinstance(edge_type, EdgeType) else list(edge_type)
        if len(types) != len(sources):
            raise ValueError(f"got {len(types)} edge types for {len(sources)} edges")
        with self._lock:
            for sid in (*sources, *targets):
                if sid not in self._key_of:
                    raise KeyError(f"no document with id {sid!r}")
            if not sources:
                return
            assert self.engine is not None
            self.engine.add_edges([self._key_of[s] for s in sources], [self._key_of[t] for t in targets], types)

    # ------------------------------------------------------------------------------ readers

    def __len__(self) -> int:
        return len(self._records)

    def __contains__(self, sid: object) -> bool:
        return sid in self._key_of

    def get(self, ids: Iterable[str]) -> list[Record]:
        """The records of the ids held, in the order asked, each once."""
        with self._lock:
            return self._resolve([self._key_of[s] for s in dict.fromkeys(ids) if s in self._key_of])

    def records(self) -> list[Record]:
        """Every live record, oldest chunk first."""
        with self._lock:
            return self._resolve(sorted(self._records))

    def _resolve(self, keys: Sequence[int]) -> list[Record]:
        """The records of live engine ids with their texts (one read of the engine for all)."""
        stored = [self._records[k] for k in keys]
        missing = [k for k, r in zip(keys, stored) if r._text is None]
        texts = dict(zip(missing, self.engine.text(missing))) if missing and self.engine is not None else {}
        return [Record(r.id, r._text if r._text is not None else texts[k] or "", r.metadata) for k, r in zip(keys, stored)]

    def _viewed(self, key: int, record: Record) -> Record:
        """The record as a filter sees it: its text read from the engine only when asked."""
        if record._text is not None or self.engine is None:
            return record
        engine = self.engine
        return Record(record.id, None, record.metadata, lambda: engine.text([key])[0] or "")

    def key(self, sid: str) -> int:
        """The engine's id of a document's chunk (KeyError for an id not held)."""
        return self._key_of[sid]

    def edges(self) -> list[tuple[str, str, EdgeType]]:
        """Every edge between held documents, as (source id, target id, type), by source in
        the order of their chunks, each source's in the order they were added."""
        with self._lock:
            if self.engine is None or not self._records:
                return []
            src, dst, types = self.engine.edges(np.asarray(sorted(self._records), np.int64))
            return [
                (self._records[s].id, self._records[t].id, EdgeType(c))
                for s, t, c in zip(src.tolist(), dst.tolist(), types.tolist())
            ]

    def vectors(self, keys: Sequence[int]) -> npt.NDArray[np.float32]:
        """The stored unit vectors of the given engine ids."""
        assert self.engine is not None
        return self.engine.vectors(np.asarray(keys, dtype=np.int64))

    def allowed(self, predicate: Predicate | None) -> npt.NDArray[np.int64] | None:
        """The engine ids of the live documents the predicate admits, ascending (None: no
        predicate, every live chunk is allowed)."""
        if predicate is None:
            return None
        with self._lock:
            keys = sorted(k for k, r in self._records.items() if predicate(self._viewed(k, r)))
            return np.asarray(keys, dtype=np.int64)

    def search(self, queries: Any, k: int, ef: int = 50, predicate: Predicate | None = None) -> list[list[Hit]]:
        """Vector search: per query row, up to k hits (score: cosine distance), nearest first."""
        rows = np.atleast_2d(np.asarray(queries, dtype=np.float32))
        with self._lock:
            if self.engine is None or not self._records or k <= 0:
                return [[] for _ in range(rows.shape[0])]
            found, dist = self._vector_lists(rows, k, ef, self.allowed(predicate))
            return [self._hits(ids, ds) for ids, ds in zip(found, dist)]

    def search_text(self, texts: Sequence[str], k: int, predicate: Predicate | None = None) -> list[list[Hit]]:
        """BM25 keyword search: per text, up to k hits (score: BM25), best first."""
        with self._lock:
            if self.engine is None or not self._records or k <= 0:
                return [[] for _ in texts]
            found, scores = self._keyword_lists(list(texts), k, self.allowed(predicate))
            return [self._hits(ids, ss) for ids, ss in zip(found, scores)]

    def _hits(self, ids: npt.NDArray[np.int64], scores: npt.NDArray[np.float32]) -> list[Hit]:
        keys = [int(i) for i in ids if i >= 0]
        return [Hit(k, r, float(s)) for k, r, s in zip(keys, self._resolve(keys), scores)]

    def query(
        self,
        queries: Any,
        texts: Sequence[str] | None,
        top_k: int,
        ef: int = 50,
        weights: tuple[float, float, float] = (1.0, 1.0, 1.0),
        rrf_k: float = 60.0,
        predicate: Predicate | None = None,
    ) -> list[list[FusedHit]]:
        """The engine's fused query (vector, keyword and one-hop graph signals by Reciprocal
        Rank Fusion, with ``Engine.query``'s weights and constant), run as its three lists and
        fused by ``morvalen.fuse`` so that each hit can say which signals found it. Unfiltered,
        the ids and scores are exactly those of ``Engine.query``.

        Args:
            queries: (m, dim) query vectors, or None (keyword and graph only).
            texts: m query texts, or None (vector and graph only).
        """
        rows = None if queries is None else np.atleast_2d(np.asarray(queries, dtype=np.float32))
        if rows is None and texts is None:
            raise ValueError("a fused query needs query vectors, texts or both")
        m = rows.shape[0] if rows is not None else len(texts or [])
        if rows is not None and texts is not None and len(texts) != m:
            raise ValueError(f"got {m} query vectors and {len(texts)} texts")
        wv, wk, wg = (float(w) for w in weights)
        for w in (wv, wk, wg, float(rrf_k)):
            if not (math.isfinite(w) and w >= 0):
                raise ValueError(f"weights and rrf_k must be finite and >= 0, got {weights}, {rrf_k}")
        with self._lock:
            if self.engine is None or not self._records or top_k <= 0:
                return [[] for _ in range(m)]
            allowed = self.allowed(predicate)
            depth = 2 * top_k
            empty = (np.full((m, depth), -1, np.int64), np.zeros((m, depth), np.float32))
            v_ids, v_dist = (
                self._vector_lists(rows, depth, max(ef, depth), allowed) if rows is not None and wv > 0 else empty
            )
            k_ids, k_scores = (
                self._keyword_lists(list(texts), depth, allowed) if texts is not None and wk > 0 else empty
            )
            results = []
            for r in range(m):
                vec = [int(i) for i in v_ids[r] if i >= 0]
                kw = [int(i) for i in k_ids[r] if i >= 0]
                neighbours = self._neighbours(vec, kw, allowed) if wg > 0 else np.zeros(0, np.int64)
                fused = fuse(vec, kw, neighbours, top_k=top_k, weights=(wv, wk, wg), rrf_k=rrf_k)
                v_pos = {i: p for p, i in enumerate(vec)}
                k_pos = {i: p for p, i in enumerate(kw)}
                joined = set(neighbours.tolist())
                records = self._resolve([key for key, _ in fused])
                row = []
                for (key, score), record in zip(fused, records):
                    vp, kp = v_pos.get(key), k_pos.get(key)
                    row.append(FusedHit(
                        key, record, float(score),
                        vp, None if vp is None else float(v_dist[r][vp]),
                        kp, None if kp is None else float(k_scores[r][kp]),
                        key in joined,
                    ))
                results.append(row)
            return results

    # The three lists of a search, over the allowed ids (None: every chunk).

    def _vector_lists(
        self, rows: npt.NDArray[np.float32], k: int, ef: int, allowed: npt.NDArray[np.int64] | None
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        assert self.engine is not None
        return self.engine.search(rows, k=k, ef=ef, filter=allowed)

    def _keyword_lists(
        self, texts: list[str], k: int, allowed: npt.NDArray[np.int64] | None
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        assert self.engine is not None
        analysed = [self.analyse(t) if self.analyse else t for t in texts]
        return self.engine.search_text(analysed, k=k, filter=allowed)

    def _neighbours(self, vec: list[int], kw: list[int], allowed: npt.NDArray[np.int64] | None) -> npt.NDArray[np.int64]:
        assert self.engine is not None
        seeds = sorted(set(vec) | set(kw))
        if not seeds:
            return np.zeros(0, np.int64)
        found = self.engine.expand(np.asarray(seeds, dtype=np.int64)).astype(np.int64)
        if allowed is not None:
            found = found[np.isin(found, allowed)]
        return found

    # --------------------------------------------------------------------------- persistence

    def save(self, folder: str | os.PathLike[str]) -> None:
        """Writes the engine's snapshot and the documents' id map beside it into folder
        (created when missing; both files replaced)."""
        path = Path(folder)
        path.mkdir(parents=True, exist_ok=True)
        with self._lock:
            if self.engine is not None:
                self.engine.save(path / SNAPSHOT_NAME)
            state = {
                "format": _FORMAT,
                "engine": self.engine is not None,
                "ids": {r.id: k for k, r in sorted(self._records.items())},
                # With an analyser the engine holds the analysed text: keep the original here.
                "texts": {str(k): r.text for k, r in self._records.items()} if self.analyse else None,
            }
        tmp = path / (DOCUMENTS_NAME + ".tmp")
        tmp.write_text(json.dumps(state, ensure_ascii=False), encoding="utf-8")
        os.replace(tmp, path / DOCUMENTS_NAME)

    @classmethod
    def load(
        cls,
        folder: str | os.PathLike[str],
        analyse: Analyser | None = None,
        engine_options: Mapping[str, Any] | None = None,
    ) -> DocumentStore:
        """Reads a folder written by ``save``. ``analyse`` must be the analyser the store was
        saved with (a function cannot be saved); ``engine_options`` may set ``threads``.

        Raises:
            FileNotFoundError: the folder or one of its files is missing.
            ValueError: the id map is not one this module writes, or an analyser is given
                for a store saved without one (or the reverse).
        """
        path = Path(folder)
        state = json.loads((path / DOCUMENTS_NAME).read_text(encoding="utf-8"))
        if not isinstance(state, dict) or state.get("format") != _FORMAT:
            raise ValueError(f"{path / DOCUMENTS_NAME} is not a document map of this version ({_FORMAT})")
        if (state["texts"] is not None) != (analyse is not None):
            saved = "with" if state["texts"] is not None else "without"
            raise ValueError(f"the store in {path} was saved {saved} an analyser: load it the same way")
        store = cls(analyse, engine_options)
        if not state["engine"]:
            return store
        options = {k: v for k, v in (engine_options or {}).items() if k in ("threads", "graph", "build")}
        engine = Engine.load(path / SNAPSHOT_NAME, **options)
        store.engine = engine
        ids: dict[str, int] = state["ids"]
        if len(ids) != engine.live_count:
            raise ValueError(f"{path} holds {len(ids)} document ids for {engine.live_count} chunks: not one store")
        for sid, key in ids.items():
            meta = json.loads(engine.node(key).metadata or "{}")
            store._key_of[sid] = key
            store._records[key] = Record(sid, state["texts"][str(key)] if analyse is not None else None, meta)
        return store


# ------------------------------------------------------------------------------ dict filters

_MISSING = object()


def _compare(op: str) -> Callable[[Any, Any], bool]:
    def check(value: Any, operand: Any) -> bool:
        if value is _MISSING or value is None:
            return False
        try:
            if op == "$gt":
                return bool(value > operand)
            if op == "$gte":
                return bool(value >= operand)
            if op == "$lt":
                return bool(value < operand)
            return bool(value <= operand)
        except TypeError:  # values of types that do not compare ("a" < 3) do not match
            return False

    return check


def _in(value: Any, operand: Any) -> bool:
    if isinstance(value, list):  # a list field matches when any of its items is among the values
        return any(v in operand for v in value)
    return value is not _MISSING and value in operand


_FIELD_OPERATORS: dict[str, Callable[[Any, Any], bool]] = {
    "$eq": lambda v, o: v is not _MISSING and (v == o or (isinstance(v, list) and o in v)),
    "$ne": lambda v, o: not (v is not _MISSING and (v == o or (isinstance(v, list) and o in v))),
    "$gt": _compare("$gt"),
    "$gte": _compare("$gte"),
    "$lt": _compare("$lt"),
    "$lte": _compare("$lte"),
    "$in": _in,
    "$nin": lambda v, o: not _in(v, o),
    "$exists": lambda v, o: (v is not _MISSING) == bool(o),
    "$contains": lambda v, o: isinstance(v, (list, str)) and o in v,
}


def compile_filter(rule: Mapping[str, Any] | Callable[[Record], bool] | None) -> Predicate | None:
    """A metadata filter as a predicate over records, checked whole before any search.

    ``rule`` is a callable taking a ``Record`` (its ``id``, ``text`` and ``metadata``), or a
    dict in the usual document-store notation: ``{"field": value}`` (equality; several fields
    must all match), ``{"field": {"$op": operand}}`` with ``$eq``, ``$ne``, ``$gt``, ``$gte``,
    ``$lt``, ``$lte``, ``$in``, ``$nin`` (operand: a list), ``$exists`` (bool) or ``$contains``
    (a list or string field containing the operand), and the combinations ``{"$and": [...]}``,
    ``{"$or": [...]}``, ``{"$not": {...}}``. A field may be a dotted path into nested objects
    (``"source.page"``). Equality and membership on a list field match when any item does.

    Raises:
        ValueError: an unknown operator, or an operand of the wrong form, naming it.
    """
    if rule is None:
        return None
    if callable(rule):
        return rule
    if not isinstance(rule, Mapping):
        raise ValueError(f"a filter is a dict or a callable, got {type(rule).__name__}")
    test = _compile_dict(rule)
    return lambda record: test(record.metadata)


def _all(tests: list[Callable[[Mapping[str, Any]], bool]]) -> Callable[[Mapping[str, Any]], bool]:
    return lambda m: all(t(m) for t in tests)


def _any(tests: list[Callable[[Mapping[str, Any]], bool]]) -> Callable[[Mapping[str, Any]], bool]:
    return lambda m: any(t(m) for t in tests)


def _none(test: Callable[[Mapping[str, Any]], bool]) -> Callable[[Mapping[str, Any]], bool]:
    return lambda m: not test(m)


def _compile_dict(rule: Mapping[str, Any]) -> Callable[[Mapping[str, Any]], bool]:
    parts: list[Callable[[Mapping[str, Any]], bool]] = []
    for key, value in rule.items():
        if key in ("$and", "$or"):
            if not isinstance(value, list) or not all(isinstance(v, Mapping) for v in value):
                raise ValueError(f"{key} takes a list of filters, got {value!r}")
            subs = [_compile_dict(v) for v in value]
            parts.append(_all(subs) if key == "$and" else _any(subs))
        elif key == "$not":
            if not isinstance(value, Mapping):
                raise ValueError(f"$not takes a filter, got {value!r}")
            parts.append(_none(_compile_dict(value)))
        elif key.startswith("$"):
            raise ValueError(f"unknown filter operator {key!r} (known: $and, $or, $not, {', '.join(_FIELD_OPERATORS)})")
        else:
            parts.append(_compile_field(key, value))
    return _all(parts)


def _compile_field(field: str, cond: Any) -> Callable[[Mapping[str, Any]], bool]:
    path = field.split(".")

    def lookup(metadata: Mapping[str, Any]) -> Any:
        value: Any = metadata
        for name in path:
            if not isinstance(value, Mapping) or name not in value:
                return _MISSING
            value = value[name]
        return value

    if not (isinstance(cond, Mapping) and cond and all(isinstance(k, str) and k.startswith("$") for k in cond)):
        return lambda m: _FIELD_OPERATORS["$eq"](lookup(m), cond)
    checks = []
    for op, operand in cond.items():
        if op not in _FIELD_OPERATORS:
            raise ValueError(f"unknown operator {op!r} on field {field!r} (known: {', '.join(_FIELD_OPERATORS)})")
        if op in ("$in", "$nin") and not isinstance(operand, (list, tuple, set, frozenset)):
            raise ValueError(f"{op} on field {field!r} takes a list, got {operand!r}")
        checks.append((_FIELD_OPERATORS[op], operand))
    return lambda m: all(f(lookup(m), o) for f, o in checks)
