"""morvalen: NumPy batches, parallel calls and a choice of graph over the engine of morvalen_py.

One ``Engine`` holds chunks (text, a dense embedding, or both, with metadata and a modality)
in the same stores as ``morvalen_py.MorvalenEngine`` and reads and writes the same snapshot
files. Every batch call releases the interpreter lock and spreads its rows over the
engine's threads; any number of Python threads may search at once while writers (``add``,
``add_edges``) run alone.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

# Modality, EdgeType and NodeData are morvalen_py's own classes (the same objects), typed by
# its stubs.
from morvalen_py import EdgeType, Modality, NodeData

from morvalen import _native

__all__ = [
    "Engine", "Modality", "EdgeType", "NodeData", "Edges", "GRAPHS", "BUILDS", "TextStats", "fuse",
    "add_text_stats",
]

#: Neighbour policies of the vector graph: the nearest candidates, or the diversity rule.
GRAPHS = ("closest", "diverse")
#: How ``add`` inserts vectors: one by one, or in groups searched in parallel.
BUILDS = ("sequential", "parallel")

_U32_MAX = 0xFFFFFFFF

#: Keyword statistics of one query: (document count, total length, distinct terms, their
#: document frequencies).
TextStats = tuple[int, int, list[str], list[int]]


def _count(value: Any, name: str, minimum: int = 0) -> int:
    if type(value) is int and value >= minimum:  # the common case, without a call
        return value
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from None
    if n < minimum:
        raise ValueError(f"{name} must be >= {minimum}, got {n}")
    return n


def _threads(threads: int | None) -> int:
    if threads is None:
        return len(os.sched_getaffinity(0))
    return _count(threads, "threads", 1)


def _strings(values: Iterable[str | None] | str, name: str, n: int | None) -> list[str]:
    if isinstance(values, (str, bytes)):
        raise TypeError(f"{name} must be a sequence of str, not a single {type(values).__name__}")
    out = []
    for i, v in enumerate(values):
        if v is None:
            v = ""
        elif not isinstance(v, str):
            raise TypeError(f"{name}[{i}] must be str or None, got {type(v).__name__}")
        elif not v.isascii():
            try:
                v.encode("utf-8")
            except UnicodeEncodeError as e:  # a lone surrogate has no UTF-8 form
                raise ValueError(f"{name}[{i}] is not valid text (cannot be encoded as UTF-8: {e.reason})") from None
        out.append(v)
    if n is not None and len(out) != n:
        raise ValueError(f"expected {n} {name}, got {len(out)}")
    return out


_EDGE_CODES = sorted(int(t) for t in EdgeType.__members__.values())
_EDGE_CODE_NAMES = ", ".join(f"{int(t)} {name}" for name, t in sorted(EdgeType.__members__.items(), key=lambda m: int(m[1])))
_EDGE_NAMES = "EdgeType.RELATES_TO, EdgeType.EXPLAINS or EdgeType.DEPICTS"
_MODALITY_NAMES = "Modality.TEXT or Modality.IMAGE"


def _expected(what: str, names: str, where: str, value: Any) -> TypeError:
    return TypeError(f"{where} must be a morvalen.{what} ({names}), got {type(value).__name__} {value!r}")


def _edge_code(value: Any, where: str) -> int:
    """One edge type: an EdgeType, or the int code of one (as ``edges`` returns them)."""
    if isinstance(value, EdgeType):
        return int(value)
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        if int(value) in _EDGE_CODES:
            return int(value)
        raise ValueError(f"{where} = {int(value)} is not the code of an EdgeType ({_EDGE_CODE_NAMES})")
    raise _expected("EdgeType", _EDGE_NAMES, where, value)


def _edge_codes(edge_types: Any, n: int | None, name: str = "edge_types") -> np.ndarray:
    """Edge types as uint8 codes: one EdgeType (for every edge), or a sequence of them (n
    long unless n is None). Ints that are codes of an EdgeType pass; bools do not."""
    if isinstance(edge_types, (EdgeType, int, np.integer, str, bytes)):
        return np.array([_edge_code(edge_types, name)], dtype=np.uint8)
    if isinstance(edge_types, np.ndarray) and edge_types.dtype.kind in "iu" and edge_types.ndim == 1:
        bad = np.flatnonzero(~np.isin(edge_types, _EDGE_CODES))
        if bad.size:
            _edge_code(edge_types[bad[0]], f"{name}[{bad[0]}]")
        values = edge_types.astype(np.uint8)
    else:
        try:
            items = list(edge_types)
        except TypeError:
            raise _expected("EdgeType", _EDGE_NAMES, name, edge_types) from None
        values = np.array([_edge_code(v, f"{name}[{i}]") for i, v in enumerate(items)], dtype=np.uint8)
    if n is not None and values.size != n:
        raise ValueError(f"expected one edge type or {n}, got {values.size}")
    return values


def _modalities(modality: Any, n: int) -> list[Modality]:
    """One Modality (for every chunk) or n of them."""
    if isinstance(modality, Modality):
        return [modality]
    if isinstance(modality, (str, bytes)):
        raise _expected("Modality", _MODALITY_NAMES, "modality", modality)
    try:
        modalities = list(modality)
    except TypeError:
        raise _expected("Modality", _MODALITY_NAMES, "modality", modality) from None
    for i, m in enumerate(modalities):
        if not isinstance(m, Modality):
            raise _expected("Modality", _MODALITY_NAMES, f"modality[{i}]", m)
    if len(modalities) != n:
        raise ValueError(f"expected one modality or {n}, got {len(modalities)}")
    return modalities


class Edges(NamedTuple):
    """Edges as three aligned columns: edge i goes from sources[i] to targets[i] and has
    type ``EdgeType(types[i])`` (compare a column with ``int(EdgeType.EXPLAINS)``)."""

    sources: npt.NDArray[np.uint32]
    targets: npt.NDArray[np.uint32]
    types: npt.NDArray[np.uint8]


class Engine:
    """A retrieval engine with batch calls: vectors as NumPy arrays, many rows per call.

    Args:
        dim: embedding length (> 0).
        M: graph links per element and layer (2 M on layer 0); at least 2.
        ef_construction: candidate pool of the searches made while inserting.
        graph: ``"closest"`` (exactly the graph of ``morvalen_py``) or ``"diverse"``.
        threads: worker threads of batch calls, the calling thread included
            (None = every core this process may use).
        build: ``"sequential"`` inserts vectors one by one (with ``graph="closest"`` the
            snapshot's sections are byte-identical to ingesting the same items through
            ``morvalen_py``; the text trailer follows them);
            ``"parallel"`` inserts groups of rows searched in parallel, a different graph
            that does not depend on the number of threads.

    Raises:
        ValueError: a count below its minimum; an unknown graph or build.
        TypeError: a count that is not an int.
    """

    def __init__(
        self,
        dim: int,
        M: int = 16,
        ef_construction: int = 200,
        graph: str = "closest",
        threads: int | None = None,
        build: str = "sequential",
    ) -> None:
        self._e = self._make(dim, M, ef_construction, graph, threads, build)

    @staticmethod
    def _make(dim: Any, M: Any, ef_construction: Any, graph: Any, threads: Any, build: Any) -> Any:
        dim = _count(dim, "dim", 1)
        M = _count(M, "M", 2)
        ef_construction = _count(ef_construction, "ef_construction")
        if graph not in GRAPHS:
            raise ValueError(f"graph must be one of {GRAPHS}, got {graph!r}")
        if build not in BUILDS:
            raise ValueError(f"build must be one of {BUILDS}, got {build!r}")
        return _native.Engine(dim, M, ef_construction, graph, build == "parallel", _threads(threads))

    @classmethod
    def load(
        cls, path: str | os.PathLike[str], graph: str = "closest", threads: int | None = None,
        build: str = "sequential",
    ) -> Engine:
        """Opens a snapshot written by ``Engine.save`` or ``MorvalenEngine.save_to_file``.

        The dimension, M and ef_construction come from the file; ``graph``, ``threads``
        and ``build`` apply to what is added from now on. Chunk texts come from the file's
        text trailer (``Engine.save`` writes one); a file without it (from morvalen_py)
        gives None for those chunks' ``text``.

        Args:
            path: the snapshot file.
            graph, threads, build: as for ``Engine()``.

        Returns:
            A new Engine.

        Raises:
            ValueError: a bad graph, threads or build.
            RuntimeError: the file cannot be read or is not a valid snapshot.
        """
        engine = cls.__new__(cls)
        engine._e = cls._make(1, 16, 200, graph, threads, build)
        engine._e.load(os.fspath(path))
        return engine

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the snapshot: the sections morvalen_py reads, then the chunk texts in a
        trailer that morvalen_py ignores. A failed save leaves an existing file as it was.

        Args:
            path: the file to write (replaced when it exists).

        Raises:
            RuntimeError: the file cannot be written.
        """
        self._e.save(os.fspath(path))

    # ------------------------------------------------------------------ conversions

    def _rows(self, values: Any, name: str) -> np.ndarray:
        """A C-contiguous float32 (n, dim) array; a 1-D vector is one row."""
        dim = self._e.dim
        if type(values) is np.ndarray and values.dtype == np.float32 and values.flags.c_contiguous:
            # Already what the core reads: no copy, few checks (one query per call is common).
            if values.ndim == 2 and values.shape[1] == dim:
                return values
            if values.ndim == 1 and values.shape[0] == dim:
                return values.reshape(1, dim)
        if isinstance(values, np.ndarray):
            if values.dtype not in (np.float32, np.float64):
                raise TypeError(f"{name} must be a float32 or float64 array, got dtype {values.dtype}")
            a = values
        else:
            try:
                a = np.asarray(values, dtype=np.float64)
            except (ValueError, TypeError) as exc:
                raise ValueError(f"{name} must be an (n, {self.dim}) array of numbers with rows of equal length: {exc}") from None
        if a.ndim == 1:
            a = a.reshape(1, -1)
        if a.ndim != 2 or a.shape[1] != self.dim:
            raise ValueError(f"{name} must have shape (n, {self.dim}), got {a.shape}")
        with np.errstate(over="ignore"):  # values beyond float32 become inf and are refused
            return np.ascontiguousarray(a, dtype=np.float32)

    def _known_ids(self, values: Any, name: str) -> np.ndarray:
        """_ids, each below len(self) (IndexError naming the first that is not)."""
        ids = self._ids(values, name)
        n = len(self)
        bad = np.flatnonzero(ids >= n)
        if bad.size:
            raise IndexError(f"{name}[{bad[0]}] = {ids[bad[0]]} is not an ingested id (size {n})")
        return ids

    @staticmethod
    def _ids(values: Any, name: str) -> np.ndarray:
        a = np.asarray(values)
        if a.ndim == 0:
            a = a.reshape(1)
        if a.ndim != 1 or not (a.dtype.kind in "iu" or a.size == 0):
            raise TypeError(f"{name} must be a 1-D array of integer ids")
        bad = np.flatnonzero((a < 0) | (a > _U32_MAX))
        if bad.size:
            raise IndexError(f"{name}[{bad[0]}] = {a[bad[0]]} is not an ingested id")
        return np.ascontiguousarray(a, dtype=np.uint32)

    # ------------------------------------------------------------------ writers

    def _add_args(
        self, vectors: Any, texts: Any, metadata: Any, modality: Any
    ) -> tuple[int, np.ndarray | None, list[str] | None, list[str] | None, list[Modality]]:
        """add's arguments checked and converted: (n, rows, texts, metadata, modalities)."""
        n = None
        rows = None
        if vectors is not None:
            rows = self._rows(vectors, "vectors")
            n = rows.shape[0]
        if texts is not None:
            texts = _strings(texts, "texts", n)
            n = len(texts)
        if metadata is not None:
            metadata = _strings(metadata, "metadata", n)
            n = len(metadata)
        if n is None:
            raise ValueError("add needs vectors, texts or metadata")
        return n, rows, texts, metadata, _modalities(modality, n)

    def add(
        self,
        vectors: Any = None,
        texts: Sequence[str | None] | None = None,
        metadata: Sequence[str | None] | None = None,
        modality: Modality | Sequence[Modality] = Modality.TEXT,
    ) -> np.ndarray:
        """Adds n chunks and returns their global ids.

        Every row is checked before anything is stored: a refused call changes nothing.

        Args:
            vectors: (n, dim) float32 or float64 array (a 1-D vector is one row), or None
                for chunks without a vector. Stored scaled to unit length.
            texts: n str (None or "" = no text), or None; indexed for keyword search and
                kept for ``text``.
            metadata: n str (None = ""), or None.
            modality: one ``Modality`` for every chunk, or n of them.

        Returns:
            The n new global ids, consecutive, as a uint32 array.

        Raises:
            ValueError: no vectors, texts or metadata; lengths that disagree; a vector
                with a non-finite value or all zeros (a zero vector has no direction).
            TypeError: a value of the wrong type (a modality that is not a ``Modality``).
            OverflowError: the engine would hold more than 2**32 - 1 chunks.
        """
        n, rows, texts, metadata, modalities = self._add_args(vectors, texts, metadata, modality)
        first = self._e.add(n, rows, texts, metadata, modalities)
        return np.arange(first, first + n, dtype=np.uint32)

    def add_edges(self, sources: Any, targets: Any, edge_types: Any, check_ids: bool = True) -> None:
        """Adds directed edges sources[i] -> targets[i]. A refused call adds nothing.

        Args:
            sources, targets: 1-D integer arrays (or sequences) of global ids, equally long.
            edge_types: one ``EdgeType`` for every edge, or one per edge (EdgeTypes, or the
                int codes that ``edges`` returns).
            check_ids: with False, ids are stored as given, for an engine holding one part
                of a larger id space (the graph step then names chunks it may not hold).

        Raises:
            IndexError: an id that is not ingested (with check_ids), naming the row.
            TypeError: an edge type that is not an ``EdgeType`` (a bool, str, ...).
            ValueError: an int that is no EdgeType's code; lengths that disagree.
        """
        s = self._ids(sources, "sources")
        t = self._ids(targets, "targets")
        if s.shape != t.shape:
            raise ValueError(f"sources and targets differ in length: {s.size} and {t.size}")
        types = _edge_codes(edge_types, s.size)
        self._e.add_edges(s, t, types, bool(check_ids))

    # ------------------------------------------------------------------ readers

    def search(self, queries: Any, k: int = 10, ef: int = 50) -> tuple[np.ndarray, np.ndarray]:
        """Vector search of m query rows.

        Each row searches with a pool of max(ef, k) candidates, so k hits come back
        whenever the engine holds k vectors.

        Args:
            queries: (m, dim) float32 or float64 array; a 1-D query is one row.
            k: hits per row.
            ef: the search's candidate pool (raised to k when smaller); larger is slower
                and finds more of the true nearest.

        Returns:
            (ids, distances): (m, k) int64 global ids (-1 padding) and float32 cosine
            distances (1 - similarity, never below 0; inf padding), nearest first.

        Raises:
            ValueError: a wrong shape, a non-finite value, a row of zeros.
            TypeError: a non-integer k or ef.
        """
        rows = self._rows(queries, "queries")
        return self._e.search(rows, _count(k, "k"), _count(ef, "ef"))

    def search_text(
        self, texts: Sequence[str] | str, k: int = 10, stats: Sequence[TextStats] | None = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """BM25 keyword search of m texts.

        Args:
            texts: m str, or one str (one row).
            k: hits per row.
            stats: one statistics tuple per row, as ``text_stats`` gives them (usually
                summed over several engines with ``add_text_stats``): scores with those
                corpus-wide statistics instead of this engine's own, so engines holding
                disjoint parts of a corpus give lists whose merge by (score desc, id asc)
                is the one engine's list, score bits included.

        Returns:
            (ids, scores): (m, k) int64 global ids (-1 padding) and float32 scores (-inf
            padding), best first, equal scores by ascending id.

        Raises:
            TypeError: a text that is not a str; a non-integer k.
            ValueError: text that cannot be encoded as UTF-8; a count of stats other
                than m, or stats that do not match their query.
        """
        if isinstance(texts, str):
            texts = [texts]
        rows = _strings(texts, "texts", None)
        given = None
        if stats is not None:
            given = [(int(n), int(total), list(terms), [int(d) for d in df]) for n, total, terms, df in stats]
            if len(given) != len(rows):
                raise ValueError(f"expected {len(rows)} statistics, got {len(given)}")
        return self._e.search_text(rows, _count(k, "k"), given)

    def text_stats(self, texts: Sequence[str] | str) -> list[TextStats]:
        """The keyword index's statistics for each query text.

        Args:
            texts: m str, or one str.

        Returns:
            One tuple per row: (document count, total length, the query's distinct terms
            in order of first occurrence, their document frequencies here).

        Raises:
            TypeError, ValueError: as for ``search_text``.
        """
        if isinstance(texts, str):
            texts = [texts]
        return [(n, total, terms, df) for n, total, terms, df in self._e.text_stats(_strings(texts, "texts", None))]

    def _query_args(
        self, queries: Any, texts: Any, weights: Any
    ) -> tuple[np.ndarray | None, list[str] | None, int, tuple[float, ...]]:
        """query's arguments checked and converted: (rows, texts, row count, weights)."""
        rows = None if queries is None else self._rows(queries, "queries")
        if isinstance(texts, str):
            texts = [texts]
        text_list = None if texts is None else _strings(texts, "texts", None if rows is None else rows.shape[0])
        if rows is None and text_list is None:
            raise ValueError("query needs queries, texts or both")
        m = rows.shape[0] if rows is not None else len(text_list)
        w = tuple(float(x) for x in weights)
        if len(w) != 3:
            raise ValueError(f"weights must be (vector, keyword, graph), got {weights!r}")
        return rows, text_list, m, w

    def query(
        self,
        queries: Any = None,
        texts: Sequence[str | None] | str | None = None,
        top_k: int = 10,
        ef: int = 50,
        weights: tuple[float, float, float] = (1.0, 1.0, 1.0),
        rrf_k: float = 60.0,
    ) -> list[list[tuple[int, float]]]:
        """Fused queries: vector, keyword and one-hop graph signals by Reciprocal Rank Fusion.

        Each of the vector and keyword lists holds up to 2 top_k hits; the vector search
        uses a pool of max(ef, 2 top_k) candidates. A hit at rank p (0-based) of the vector
        or keyword list adds weight / (rrf_k + 1 + p), a one-hop graph neighbour of those
        hits weights[2] / (2 (rrf_k + 1)); a signal of weight 0 is skipped. With the
        default weights and rrf_k, and ef >= 2 top_k, each row is exactly
        ``MorvalenEngine.query`` of its vector and text (which keeps a pool of ef).

        Args:
            queries: (m, dim) array (a 1-D vector is one row), or None: keyword only.
            texts: m str (None or "" = no text for that row), one str, or None: vector only.
            top_k: results per row.
            ef: the vector search's pool (raised to 2 top_k when smaller).
            weights: (vector, keyword, graph) weights, each finite and >= 0.
            rrf_k: the fusion constant, finite and >= 0.

        Returns:
            One list per row of (global_id, score) pairs, best first, equal scores by id.

        Raises:
            ValueError: neither queries nor texts; rows and texts of different counts; a
                wrong shape; a non-finite value or a row of zeros; a bad weight or rrf_k.
            TypeError: a value of the wrong type.
        """
        rows, text_list, m, w = self._query_args(queries, texts, weights)
        return self._e.query(rows, text_list, m, _count(top_k, "top_k"), _count(ef, "ef"), w, float(rrf_k))

    def expand(self, seeds: Any, edge_types: Any = None, check_ids: bool = True) -> np.ndarray:
        """The one-hop graph step: the distinct targets of the edges leaving any seed.

        Args:
            seeds: 1-D integer array (or sequence) of global ids.
            edge_types: None follows every edge; else one ``EdgeType`` or a sequence of
                them (or their int codes): only edges of those types are followed.
            check_ids: with False, seeds are not checked against the chunks this engine
                holds (an engine holding one part of a larger id space keeps edges leaving
                chunks held elsewhere).

        Returns:
            The targets as a uint32 array, ascending, without the seeds themselves.

        Raises:
            IndexError: a seed that is not an ingested id (with check_ids: every seed
                must be below len(self)), naming its position.
            TypeError, ValueError: an edge type as ``add_edges`` refuses it.
        """
        ids = self._known_ids(seeds, "seeds") if check_ids else self._ids(seeds, "seeds")
        if edge_types is None:
            return self._e.expand(ids)
        return self._e.expand_types(ids, _edge_codes(edge_types, None))

    def text(self, ids: Any) -> list[str | None]:
        """The chunks' texts, as given to ``add``.

        Args:
            ids: 1-D integer array (or sequence) of global ids; a single int is one id.

        Returns:
            One str per id ("" for a chunk added without text); None for a chunk whose
            text the engine does not hold (loaded from a snapshot written by morvalen_py,
            which stores no texts).

        Raises:
            IndexError: an id that is not ingested, naming its position.
            TypeError: ids that are not integers.
        """
        return self._e.text(self._known_ids(ids, "ids"))

    def vectors(self, ids: Any) -> np.ndarray:
        """The chunks' stored vectors: unit length (the vectors given to ``add``, scaled).

        Args:
            ids: 1-D integer array (or sequence) of global ids; a single int is one id.

        Returns:
            A float32 (len(ids), dim) array, one row per id; a chunk added without a
            vector gives a row of NaN (``np.isnan(v[:, 0])`` tells which).

        Raises:
            IndexError: an id that is not ingested, naming its position.
            TypeError: ids that are not integers.
        """
        return self._e.vectors(self._known_ids(ids, "ids"))

    def edges(self, ids: Any) -> Edges:
        """The edges leaving the given chunks (the graph keeps outgoing edges only; edges
        into a chunk would take a scan of every list).

        Args:
            ids: 1-D integer array (or sequence) of global ids; a single int is one id.

        Returns:
            ``Edges(sources, targets, types)``: aligned uint32, uint32 and uint8 arrays, the
            edges of ids[0] first, then those of ids[1], ..., each chunk's in the order they
            were added. ``types`` holds EdgeType codes: ``EdgeType(int(types[i]))``.

        Raises:
            IndexError: an id that is not ingested, naming its position.
            TypeError: ids that are not integers.
        """
        sources, targets, types = self._e.edges(self._known_ids(ids, "ids"))
        return Edges(sources, targets, types)

    def node(self, global_id: int) -> NodeData:
        """The stored record of a chunk.

        Args:
            global_id: an id that ``add`` returned.

        Returns:
            The chunk's ``NodeData`` (global_id, modality, metadata).

        Raises:
            IndexError: an id that is not ingested.
            TypeError: a global_id that is not an integer.
        """
        try:
            gid = operator.index(global_id)
        except TypeError:
            raise TypeError(f"global_id must be an int, got {type(global_id).__name__}") from None
        n = len(self)
        if not 0 <= gid < n:
            raise IndexError(f"global_id {gid} is not an ingested id (size {n})")
        return self._e.node(gid)

    def __len__(self) -> int:
        """The number of chunks."""
        return self._e.size

    @property
    def dim(self) -> int:
        """The embedding length."""
        return self._e.dim

    @property
    def M(self) -> int:
        """Graph links per element and layer (2 M on layer 0)."""
        return self._e.M

    @property
    def ef_construction(self) -> int:
        """The candidate pool of the searches made while inserting."""
        return self._e.ef_construction

    @property
    def graph(self) -> str:
        """The neighbour policy of what is inserted from now on: "closest" or "diverse"."""
        return self._e.graph

    @property
    def build(self) -> str:
        """How ``add`` inserts vectors: "sequential" or "parallel"."""
        return "parallel" if self._e.parallel_build else "sequential"

    @property
    def threads(self) -> int:
        """Worker threads of batch calls, the calling thread included."""
        return self._e.threads

    @property
    def edge_count(self) -> int:
        """The number of edges."""
        return self._e.edge_count

    def __repr__(self) -> str:
        return f"<morvalen.Engine size={len(self)} dim={self.dim} graph={self.graph}>"


def fuse(
    vector_ids: Any,
    keyword_ids: Any,
    neighbours: Any = (),
    top_k: int = 10,
    weights: tuple[float, float, float] = (1.0, 1.0, 1.0),
    rrf_k: float = 60.0,
) -> list[tuple[int, float]]:
    """Fuses ranked id lists exactly as ``Engine.query`` does: the vector and keyword lists
    (best first) and the graph neighbours of their ids (seeds are dropped from it). Lets a
    caller that searched several engines merge their lists and still get the same score bits."""
    w = tuple(float(x) for x in weights)
    if len(w) != 3:
        raise ValueError(f"weights must be (vector, keyword, graph), got {weights!r}")
    return _native.fuse(
        Engine._ids(vector_ids, "vector_ids"),
        Engine._ids(keyword_ids, "keyword_ids"),
        Engine._ids(neighbours, "neighbours"),
        _count(top_k, "top_k"),
        w,
        float(rrf_k),
    )


def add_text_stats(*stats: TextStats) -> TextStats:
    """Sums the statistics that several engines give for the same query."""
    if not stats:
        raise ValueError("add_text_stats needs at least one statistics tuple")
    n, total, terms, df = stats[0]
    df = list(df)
    for other_n, other_total, other_terms, other_df in stats[1:]:
        if list(other_terms) != list(terms):
            raise ValueError("statistics of different queries cannot be added")
        n += other_n
        total += other_total
        df = [a + b for a, b in zip(df, other_df)]
    return (n, total, list(terms), df)
