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
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

# Modality, EdgeType and NodeData are morvalen_py's own classes (the same objects), typed by
# its stubs.
from morvalen_py import EdgeType, Modality, NodeData

from morvalen import _checks, _filter, _native
from morvalen._errors import DeletedChunkError, SnapshotError
from morvalen._filter import Filter
from morvalen._metadata import MetadataIndex, field_names

__all__ = [
    "Engine", "Modality", "EdgeType", "NodeData", "Edges", "GRAPHS", "BUILDS", "ANALYSES", "TRAVERSALS", "PLANS",
    "TextStats",
    "SnapshotError", "DeletedChunkError", "Filter", "fuse", "add_text_stats", "analyse",
]

#: Neighbour policies of the vector graph: the nearest candidates, or the diversity rule.
GRAPHS = _checks.GRAPHS
#: How ``add`` inserts vectors: one by one, or in groups searched in parallel.
BUILDS = _checks.BUILDS
#: How the keyword index splits texts into terms: ASCII letters and digits (the rule of
#: ``morvalen_py``), or Unicode words with CJK bigrams (see ``Engine``).
ANALYSES = _checks.ANALYSES
#: What vector searches walk the graph on: the float vectors, or 8-bit codes of them with
#: the final candidates measured again on the float vectors (see ``Engine``).
TRAVERSALS = _checks.TRAVERSALS
#: How a filtered vector search finds its hits: ``"auto"`` (by the number of allowed
#: chunks), ``"graph"`` (a walk of the graph) or ``"scan"`` (exact, every allowed vector).
PLANS = _filter.PLANS

#: Keyword statistics of one query: (document count, total length, distinct terms, their
#: document frequencies).
TextStats = tuple[int, int, list[str], list[int]]


if TYPE_CHECKING:
    _class_only = classmethod
else:

    class _class_only:
        """A class method that refuses to be called through an instance."""

        def __init__(self, func: Any) -> None:
            self.__func__ = func
            self.__doc__ = func.__doc__
            self.__name__ = func.__name__
            self.__wrapped__ = func

        def __get__(self, obj: Any, objtype: Any = None) -> Any:
            if obj is None:
                return self.__func__.__get__(objtype, objtype)
            name = self.__name__

            def refuse(*args: Any, **kwargs: Any) -> Any:
                raise TypeError(
                    f"{name} is called on the class and returns a new engine: "
                    f"engine = morvalen.Engine.{name}(path); called on an engine it would leave that engine unchanged"
                )

            return refuse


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
        analysis: how the keyword index splits texts (documents and queries alike) into
            terms. ``"ascii"``: runs of ASCII letters and digits, lowercased (exactly the
            terms of ``morvalen_py``; other bytes separate terms). ``"unicode"``: the text
            normalised to NFKC with full case folding ("Straße" and "STRASSE" are both
            ``strasse``, "CAFÉ" is ``café``), words made of letters and decimal digits of
            any script, and Han, Hiragana, Katakana and Hangul text cut into overlapping
            pairs of characters ("東京都" gives ``東京`` and ``京都``; a lone character is
            its own term). On ASCII text both rules give the same terms. Stemming and stop
            words belong to the caller: analyse texts in Python before ``add`` and queries
            before searching (see the README).
        indexed_fields: metadata fields that ``where`` can select on (see ``where``). The
            engine keeps, for each, which chunks hold which value, updated by ``add``; a
            chunk's metadata counts when it is a JSON object. Not stored in snapshots:
            name the fields again to ``load``.
        traversal: what unfiltered vector searches (``search``, ``query``) walk the graph
            on. ``"float"``: the stored float vectors. ``"sq8"``: one byte per component
            (each component coded on 256 levels over its range in the stored vectors),
            a quarter of the bytes a float walk reads, so more queries per second where
            memory traffic bounds the search; the ``ef`` candidates the walk ends with are
            measured again on the float vectors, so the hits are the nearest of those
            candidates and every returned distance is exact. At equal ``ef`` the code walk
            may end with different candidates, so its recall can differ slightly; raise
            ``ef`` to compensate. The codes take one byte per component and element more
            memory, and are kept current by ``add``, ``delete`` and ``replace``. The graph
            is the same either way; filtered searches always walk on the float vectors.
            None (default): ``"sq8"`` with ``graph="diverse"``, ``"float"`` with
            ``graph="closest"`` (whose searches then equal ``morvalen_py``'s). Not stored
            in snapshots: ``load`` applies the same default to the loaded graph setting.

    Raises:
        ValueError: a count below its minimum; an unknown graph, build or traversal; a
            field named twice.
        TypeError: a count that is not an int; indexed_fields that are not str.
    """

    def __init__(
        self,
        dim: int,
        M: int = 16,
        ef_construction: int = 200,
        graph: str = "closest",
        threads: int | None = None,
        build: str = "sequential",
        analysis: str = "ascii",
        indexed_fields: Sequence[str] = (),
        traversal: str | None = None,
    ) -> None:
        fields = field_names(indexed_fields)
        if traversal is not None:
            _checks.choice(traversal, "traversal", TRAVERSALS)
        self._e = self._make(dim, M, ef_construction, graph, threads, build, analysis)
        self._meta = MetadataIndex(fields) if fields else None
        self._set_traversal(traversal)

    def _set_traversal(self, traversal: str | None) -> None:
        """The traversal asked for, or the default of the graph setting (see ``Engine``)."""
        chosen = _checks.default_traversal(self._e.graph) if traversal is None else traversal
        if chosen != self._e.traversal:
            self._e.set_traversal(chosen)

    @staticmethod
    def _make(
        dim: Any, M: Any, ef_construction: Any, graph: Any, threads: Any, build: Any, analysis: Any = "ascii"
    ) -> Any:
        dim, M, ef_construction = _checks.settings(dim, M, ef_construction, graph, build, analysis)
        return _native.Engine(dim, M, ef_construction, graph, build == "parallel", _checks.threads(threads), analysis)

    @_class_only
    def load(
        cls,
        path: str | os.PathLike[str],
        graph: str | None = None,
        threads: int | None = None,
        build: str | None = None,
        analysis: str | None = None,
        indexed_fields: Sequence[str] = (),
        traversal: str | None = None,
    ) -> Engine:
        """Opens a snapshot written by ``Engine.save`` or ``MorvalenEngine.save_to_file`` and
        returns a new engine (called on an engine, ``TypeError``).

        The dimension, M, ef_construction and the stored chunks come from the file, and so do
        the graph, build and analysis settings when the file has a settings section (every
        file ``Engine.save`` writes has one; ``morvalen_py`` files have none and load as
        ``graph="closest"``, ``build="sequential"``, ``analysis="ascii"``). ``graph`` and
        ``build``, when given, override the file's and apply to what is added from now on;
        ``threads`` (None = every core this process may use) is not stored. ``analysis``
        cannot change, since the stored terms were made by the file's rule: given and
        different from the file's, it raises ``ValueError``. Chunk texts come from the
        file's text trailer (``Engine.save`` writes one); a file without it (from
        ``morvalen_py``) gives None for those chunks' ``text``.

        Args:
            path: the snapshot file.
            graph, threads, build, analysis: as for ``Engine()``; None keeps the file's.
            indexed_fields: as for ``Engine()``; the index is rebuilt from the stored
                metadata.
            traversal: as for ``Engine()`` (None: the default of the graph setting, the
                file's or the one given); the codes are made from the loaded vectors.

        Returns:
            A new Engine.

        Raises:
            FileNotFoundError, PermissionError, IsADirectoryError or another OSError (each
                also a RuntimeError): the file cannot be opened or read.
            SnapshotError (a ValueError and a RuntimeError): the file is not a snapshot, or
                is damaged: its checksum does not match, a section or the text trailer is
                truncated or inconsistent with another, or bytes follow the last section.
            ValueError: a setting is not one of GRAPHS, BUILDS, ANALYSES or TRAVERSALS, or
                ``analysis`` differs from the file's.
        """
        for value, name, allowed in ((graph, "graph", GRAPHS), (build, "build", BUILDS), (analysis, "analysis", ANALYSES)):
            if value is not None:
                _checks.choice(value, name, allowed)
        if traversal is not None:
            _checks.choice(traversal, "traversal", TRAVERSALS)
        fields = field_names(indexed_fields)
        engine = cls.__new__(cls)
        engine._meta = None
        engine._e = cls._make(1, 16, 200, "closest", threads, "sequential")
        engine._e.load(os.fspath(path))
        if analysis is not None and analysis != engine._e.analysis:
            raise ValueError(
                f"the snapshot's keyword index was built with analysis={engine._e.analysis!r}; "
                f"it cannot be read with analysis={analysis!r}"
            )
        if graph is not None:
            engine._e.set_graph(graph)
        if build is not None:
            engine._e.set_parallel_build(build == "parallel")
        engine._set_traversal(traversal)
        if fields:
            engine._meta = MetadataIndex(fields)
            engine._index_stored_metadata()
        return engine

    def _index_stored_metadata(self) -> None:
        """Fills the metadata index from every stored chunk's metadata, in blocks."""
        assert self._meta is not None
        n = len(self)
        block = 1 << 16
        for first in range(0, n, block):
            ids = np.arange(first, min(n, first + block), dtype=np.uint32)
            self._meta.add(first, self._e.metadata(ids))

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the snapshot: the sections ``morvalen_py`` reads, the chunk texts in a
        trailer, then a settings section (graph, build, analysis) and a CRC-32 of the whole
        file, which ``Engine.load`` restores and verifies and ``morvalen_py`` skips. A failed
        save leaves an existing file as it was.

        Args:
            path: the file to write (replaced when it exists).

        Raises:
            FileNotFoundError, PermissionError, IsADirectoryError or another OSError (each
                also a RuntimeError): the file cannot be created (a missing folder, a
                folder that cannot be written, a path naming a folder).
            RuntimeError: a write failed part-way (the message names the step).
        """
        self._e.save(os.fspath(path))

    # ------------------------------------------------------------------ writers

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
        n, rows, texts, metadata, modalities = _checks.add_args(self.dim, vectors, texts, metadata, modality)
        first = self._e.add(n, rows, texts, metadata, modalities)
        if self._meta is not None and metadata is not None:
            self._meta.add(first, metadata)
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
        s, t, types = _checks.edges(sources, targets, edge_types)
        self._e.add_edges(s, t, types, bool(check_ids))

    def delete(self, ids: Any) -> None:
        """Deletes chunks, at once and for good.

        A deleted chunk never appears again in ``search``, ``search_text``, ``query`` or
        ``expand``; every edge leaving or entering it is dropped; its text, metadata and
        vector are freed. The keyword statistics (document count, average length, document
        frequencies) follow at once: every keyword score afterwards has the bits an engine
        given only the surviving chunks, in the same order, would give. The vector graph is
        repaired (the lists that named a deleted chunk are chosen again from their other
        links and the deleted chunk's neighbours, by the engine's graph rule) and compacted,
        and every surviving chunk stays reachable. Ids are never reused: surviving ids do
        not change, ``len(e)`` does not shrink, and a deleted id raises
        ``DeletedChunkError`` wherever a live chunk is needed (``node``, ``text``,
        ``vectors``, ``edges``, ``add_edges``, another ``delete``).

        A call costs one pass over the vector index whatever the number of ids, so delete
        many chunks in one call rather than one per call. It is a writer, like ``add``:
        searches running in other threads see the engine before or after it, never half.

        Args:
            ids: 1-D integer array (or sequence) of live global ids; a single int is one id.

        Raises:
            IndexError: an id that was never handed out, naming its position.
            DeletedChunkError (an IndexError): an id deleted before, naming its position.
            ValueError: an id given twice.
            TypeError: ids that are not integers.
            Every check comes first: a refused call deletes nothing.
        """
        gone = _checks.known_ids(ids, "ids", len(self), "delete")
        self._e.delete(gone)
        self._forget_metadata(gone)

    def replace(
        self,
        ids: Any,
        vectors: Any = None,
        texts: Sequence[str | None] | None = None,
        metadata: Sequence[str | None] | None = None,
        modality: Modality | Sequence[Modality] = Modality.TEXT,
        keep_edges: bool = True,
    ) -> np.ndarray:
        """Replaces chunks with new ones: ``add`` of the rows, then ``delete`` of ids, as one
        call, so that searches in other threads see either the old chunks or the new ones.

        Args:
            ids: the n live global ids to replace.
            vectors, texts, metadata, modality: the n new chunks, as for ``add`` (row i
                replaces ids[i]).
            keep_edges: True moves every edge leaving or entering ids[i] onto the new chunk
                of row i (an edge between two replaced chunks joins their replacements);
                False drops them with the old chunks.

        Returns:
            The n new global ids (consecutive, uint32): ids are never reused.

        Raises:
            As ``add`` for the rows and as ``delete`` for ids; ValueError when the rows are
            not one per id. A refused call changes nothing.
        """
        old = _checks.known_ids(ids, "ids", len(self), "replace")
        n, rows, texts, metadata, modalities = _checks.add_args(self.dim, vectors, texts, metadata, modality)
        if n != old.size:
            raise ValueError(f"replace{_checks.DASH}expected {old.size} rows (one per id), got {n}")
        first = self._e.replace(old, rows, texts, metadata, modalities, bool(keep_edges))
        self._forget_metadata(old)
        if self._meta is not None and metadata is not None:
            self._meta.add(first, metadata)
        return np.arange(first, first + n, dtype=np.uint32)

    # ------------------------------------------------------------------ readers

    def is_deleted(self, ids: Any) -> np.ndarray:
        """Whether each id was deleted: a bool array, one entry per id.

        Raises:
            IndexError: an id that was never handed out, naming its position.
            TypeError: ids that are not integers.
        """
        return self._e.is_deleted(_checks.known_ids(ids, "ids", len(self)))

    # ------------------------------------------------------------------ filters

    def _filter_args(self, filter: Any, modality: Any, plan: Any = "auto") -> tuple[Any, int, list[Any], str]:
        """The native calls' filter arguments (bitmap words or None, universe, modalities,
        plan), every one checked before any work."""
        p = _filter.plan(plan)
        mods = _filter.modalities(modality)
        size = len(self)
        return _filter.packed(filter, size), size, mods, p

    def where(self, conditions: Mapping[str, Any] | None = None, /, **fields: Any) -> Filter:
        """The chunks whose metadata meets every condition, as a ``Filter`` for ``filter=``.

        A condition ``field=value`` holds when the chunk's metadata (a JSON object) has that
        value in that field; ``field=[v1, v2]`` (a list, tuple, set or 1-D array) when it
        has any of them. A list in the metadata holds each of its elements. Conditions are
        ANDed; combine filters with ``|`` for OR. Values compare as JSON values: "1" is
        not 1, 1 is 1.0, true is not 1.

            f = e.where(source="manual.pdf", lang=["en", "fr"])
            ids, dist = e.search(q, k=10, filter=f)

        Args:
            conditions: field -> value, for field names that are not Python identifiers.
            **fields: field=value or field=[values].

        Returns:
            A ``Filter`` of the matching ids, as of this call.

        Raises:
            ValueError: no condition, or a field that is not among ``indexed_fields``.
        """
        merged = {**(conditions or {}), **fields}
        if self._meta is None:
            raise ValueError(f"this engine indexes no metadata field (asked for {', '.join(map(repr, merged)) or 'none'}); "
                             "name the fields with Engine(..., indexed_fields=...) or Engine.load(..., indexed_fields=...)")
        return Filter(self._meta.select(merged))

    @property
    def indexed_fields(self) -> tuple[str, ...]:
        """The metadata fields ``where`` can select on."""
        return () if self._meta is None else self._meta.fields

    def _modality_codes(self) -> np.ndarray:
        """Every chunk's modality as a uint8 code, by global id."""
        return self._e.modalities()

    def _term_stats(self, terms: list[str]) -> tuple[int, int, np.ndarray]:
        """Document count, total length and the document frequencies (uint64) of already
        analysed terms, looked up as they are: this engine's share of statistics of a
        corpus that another process keeps."""
        return self._e.term_stats(terms)

    def _keyword_vocabulary(self) -> tuple[int, int, list[str], np.ndarray]:
        """Document count, total length, every term some chunk holds and its document
        frequency (uint64)."""
        return self._e.keyword_vocabulary()

    def _edge_targets(self, sources: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The targets of the edges leaving each source, unchecked (a shard's sources are
        global ids of a larger id space): those of sources[i] are
        targets[offsets[i]:offsets[i + 1]]."""
        return self._e.edge_targets(np.ascontiguousarray(sources, dtype=np.uint32))

    def _forget_metadata(self, ids: Any) -> None:
        """Drops chunks from the metadata index (for a delete); ids it does not hold are ignored."""
        if self._meta is not None:
            self._meta.forget(np.asarray(ids).ravel().tolist())

    # ------------------------------------------------------------------ readers

    def search(
        self,
        queries: Any,
        k: int = 10,
        ef: int = 50,
        filter: Any = None,
        plan: str = "auto",
        modality: Modality | Sequence[Modality] | None = None,
    ) -> tuple[np.ndarray, np.ndarray]:
        """Vector search of m query rows.

        Each row searches with a pool of max(ef, k) candidates, so k hits come back
        whenever the engine holds k vectors (k allowed ones, with a filter).

        With ``filter`` or ``modality``, only the allowed chunks are hits, for every row
        (one filter per call). The ``plan`` decides how they are found: ``"scan"`` measures
        every allowed vector (exact: the k nearest allowed, with the distances the graph
        search computes); ``"graph"`` walks the graph, stepping through chunks the filter
        refuses but keeping only allowed ones among its ef candidates; ``"auto"`` scans
        when the allowed count a satisfies a^2 <= max(ef, k) * 2M * n (n the vectors held;
        and always when a <= max(ef, k)), else walks, handing over to the scan once the
        walk has measured a / 2 vectors, or (where a^2 <= 4 max(ef, k) 2M n) when its first
        64 hold far fewer allowed chunks than the filter's share. A plan without a filter
        applies to every chunk (``plan="scan"`` is then an exact search).

        Args:
            queries: (m, dim) float32 or float64 array; a 1-D query is one row.
            k: hits per row.
            ef: the search's candidate pool (raised to k when smaller); larger is slower
                and finds more of the true nearest.
            filter: the chunks a hit may be: a ``Filter`` (see ``where``), a 1-D integer
                array or sequence of global ids, or a 1-D boolean mask of length >= len(self)
                (entries past len(self) are ignored). None: every chunk.
            plan: one of PLANS.
            modality: one ``Modality`` or a sequence of them: hits of those modalities
                only (with filter: both must allow a chunk).

        Returns:
            (ids, distances): (m, k) int64 global ids (-1 padding) and float32 cosine
            distances (1 - similarity, never below 0; inf padding), nearest first, equal
            distances by id.

        Raises:
            ValueError: a wrong shape, a non-finite value, a row of zeros; a mask shorter
                than len(self) or a filter that is not 1-D; an unknown plan.
            IndexError: a filter id that is negative or not an ingested id.
            TypeError: a non-integer k or ef; a filter of another dtype; a modality that
                is not a ``Modality``.
        """
        if filter is None and modality is None and plan == "auto":
            rows = _checks.rows(queries, self._e.dim, "queries")
            return self._e.search_rows(rows, _checks.count(k, "k"), _checks.count(ef, "ef"))
        ids, dist, _ = self._search_plans(queries, k, ef, filter, plan, modality)
        return ids, dist

    def _search_plans(
        self, queries: Any, k: int = 10, ef: int = 50, filter: Any = None, plan: str = "auto",
        modality: Any = None,
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """``search``, plus each row's plan as a uint8 code: 0 unfiltered, 1 graph, 2 scan."""
        rows = _checks.rows(queries, self.dim, "queries")
        k = _checks.count(k, "k")
        ef = _checks.count(ef, "ef")
        words, universe, mods, p = self._filter_args(filter, modality, plan)
        if words is None and not mods and p == "auto":
            return self._e.search(rows, k, ef)
        return self._e.search(rows, k, ef, words, universe, mods, p)

    def search_text(
        self,
        texts: Sequence[str] | str,
        k: int = 10,
        stats: Sequence[TextStats] | None = None,
        filter: Any = None,
        modality: Modality | Sequence[Modality] | None = None,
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
            filter, modality: as for ``search``. The result is exactly the unfiltered
                ranking with the chunks they refuse removed: the same scores, since the
                statistics (document count, average length, document frequencies) stay
                those of the whole index.

        Returns:
            (ids, scores): (m, k) int64 global ids (-1 padding) and float32 scores (-inf
            padding), best first, equal scores by ascending id.

        Raises:
            TypeError: a text that is not a str; a non-integer k; a filter or modality as
                ``search`` refuses it.
            ValueError: text that cannot be encoded as UTF-8; a count of stats other
                than m, or stats that do not match their query; a filter as ``search``
                refuses it.
            IndexError: a filter id that is not an ingested id.
        """
        if isinstance(texts, str):
            texts = [texts]
        rows = _checks.strings(texts, "texts", None)
        given = None
        if stats is not None:
            given = [(int(n), int(total), list(terms), [int(d) for d in df]) for n, total, terms, df in stats]
            if len(given) != len(rows):
                raise ValueError(f"expected {len(rows)} statistics, got {len(given)}")
        k = _checks.count(k, "k")
        if filter is None and modality is None:
            return self._e.search_text(rows, k, given)
        mods = [] if modality is None else _filter.modalities(modality)
        universe = self._e.size
        return self._e.search_text(rows, k, given, _filter.packed(filter, universe), universe, mods)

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
        return [(n, total, terms, df) for n, total, terms, df in self._e.text_stats(_checks.strings(texts, "texts", None))]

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
        modality: Modality | Sequence[Modality] | None = None,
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
            filter, plan, modality: as for ``search``; every signal then holds allowed
                chunks only (the vector and keyword lists, and the graph neighbours that
                join them).

        Returns:
            One list per row of (global_id, score) pairs, best first, equal scores by id.

        Raises:
            ValueError: neither queries nor texts; rows and texts of different counts; a
                wrong shape; a non-finite value or a row of zeros; a bad weight or rrf_k;
                a filter or plan as ``search`` refuses it.
            IndexError: a filter id that is not an ingested id.
            TypeError: a value of the wrong type.
        """
        rows, text_list, m, w = _checks.query_args(self.dim, queries, texts, weights)
        top_k = _checks.count(top_k, "top_k")
        ef = _checks.count(ef, "ef")
        words, universe, mods, p = self._filter_args(filter, modality, plan)
        if words is None and not mods and p == "auto":
            return self._e.query(rows, text_list, m, top_k, ef, w, float(rrf_k))
        return self._e.query(rows, text_list, m, top_k, ef, w, float(rrf_k), words, universe, mods, p)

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
        ids = _checks.known_ids(seeds, "seeds", len(self)) if check_ids else _checks.ids(seeds, "seeds")
        if edge_types is None:
            return self._e.expand(ids)
        return self._e.expand_types(ids, _checks.edge_codes(edge_types, None))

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
            DeletedChunkError (an IndexError): a deleted id, naming its position.
            TypeError: ids that are not integers.
        """
        return self._e.text(_checks.known_ids(ids, "ids", len(self)))

    def vectors(self, ids: Any) -> np.ndarray:
        """The chunks' stored vectors: unit length (the vectors given to ``add``, scaled).

        Args:
            ids: 1-D integer array (or sequence) of global ids; a single int is one id.

        Returns:
            A float32 (len(ids), dim) array, one row per id; a chunk added without a
            vector gives a row of NaN (``np.isnan(v[:, 0])`` tells which).

        Raises:
            IndexError: an id that is not ingested, naming its position.
            DeletedChunkError (an IndexError): a deleted id, naming its position.
            TypeError: ids that are not integers.
        """
        return self._e.vectors(_checks.known_ids(ids, "ids", len(self)))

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
            DeletedChunkError (an IndexError): a deleted id, naming its position.
            TypeError: ids that are not integers.
        """
        sources, targets, types = self._e.edges(_checks.known_ids(ids, "ids", len(self)))
        return Edges(sources, targets, types)

    def node(self, global_id: int) -> NodeData:
        """The stored record of a chunk.

        Args:
            global_id: an id that ``add`` returned.

        Returns:
            The chunk's ``NodeData`` (global_id, modality, metadata).

        Raises:
            IndexError: an id that is not ingested.
            DeletedChunkError (an IndexError): the chunk was deleted.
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
        """The number of ids handed out: deleted chunks count, since their ids are never
        reused, so every id below ``len(e)`` is one ``add`` returned (a boolean filter over
        ids has this length). ``live_count`` is the number of chunks held."""
        return self._e.size

    @property
    def live_count(self) -> int:
        """The number of chunks held: ``len(e)`` minus the deleted ones."""
        return self._e.size - self._e.deleted_count

    @property
    def deleted_count(self) -> int:
        """The number of deleted chunks."""
        return self._e.deleted_count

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
    def traversal(self) -> str:
        """What unfiltered vector searches walk the graph on: one of TRAVERSALS."""
        return self._e.traversal

    @property
    def build(self) -> str:
        """How ``add`` inserts vectors: "sequential" or "parallel"."""
        return "parallel" if self._e.parallel_build else "sequential"

    @property
    def analysis(self) -> str:
        """How the keyword index splits texts into terms: one of ANALYSES."""
        return self._e.analysis

    @property
    def threads(self) -> int:
        """Worker threads of batch calls, the calling thread included."""
        return self._e.threads

    @property
    def edge_count(self) -> int:
        """The number of edges."""
        return self._e.edge_count

    def __repr__(self) -> str:
        return f"<morvalen.Engine size={len(self)} live={self.live_count} dim={self.dim} graph={self.graph} analysis={self.analysis}>"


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
    w = _checks.weights(weights)
    return _native.fuse(
        _checks.ids(vector_ids, "vector_ids"),
        _checks.ids(keyword_ids, "keyword_ids"),
        _checks.ids(neighbours, "neighbours"),
        _checks.count(top_k, "top_k"),
        w,
        float(rrf_k),
    )


def analyse(texts: Sequence[str] | str, analysis: str = "ascii") -> list[list[str]]:
    """The keyword terms of each text under an analysis rule, exactly as an ``Engine`` of
    that ``analysis`` makes them of a document or a query: in order of occurrence, repeats
    included. A process that keeps keyword statistics itself (for engines that each hold
    part of a corpus) looks the terms of a query up with it.

    Args:
        texts: m str, or one str (one row).
        analysis: one of ``ANALYSES``.

    Returns:
        One list of str per text.

    Raises:
        TypeError: a text that is not a str.
        ValueError: text that cannot be encoded as UTF-8; an unknown analysis.
    """
    if isinstance(texts, str):
        texts = [texts]
    _checks.choice(analysis, "analysis", ANALYSES)
    return _native.analyse(_checks.strings(texts, "texts", None), analysis)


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
