"""The retrieval engine behind the knowledge base: the one module that calls its API.

`Index` holds one engine (chunks with vectors, analysed text and metadata, and the graph) and
answers the three searches the knowledge base needs: the vector list, the keyword list and
the fused query with tunable weights. `fuse` states what the fused query computes.

The engine used here (`morvalen_py.MorvalenEngine`) fuses with fixed, equal weights and
returns only the fused list. `Index` recovers each signal's own ranking from single-signal
queries and fuses them in `fuse`, with the same float32 arithmetic, so that the default
weights give the engine's own scores exactly.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

import numpy as np

DEFAULT_WEIGHTS = (1.0, 1.0, 1.0)  # (vector, keyword, graph): the engine's fixed fusion
DEFAULT_RRF_K = 60.0
CANDIDATE_FACTOR = 2  # each search of a fused query of top_k is asked for 2 * top_k hits
# A list hit at 0-based rank p scores 1 / (rrf_k + 1 + p) with the default weights; from rank
# 61 on, that is no more than a graph neighbour's 1 / 122, so single-signal queries of the
# engine tell list hits from neighbours only up to this many hits.
MAX_LIST = 61
EDGE_TYPES = ("RELATES_TO", "EXPLAINS")  # edge type codes 0 and 1, as the engine numbers them


def fuse(
    vector_ids: Sequence[int],
    keyword_ids: Sequence[int],
    neighbours: Callable[[list[int]], Iterable[int]],
    top_k: int,
    weights: tuple[float, float, float] = DEFAULT_WEIGHTS,
    rrf_k: float = DEFAULT_RRF_K,
) -> list[tuple[int, float]]:
    """Weighted reciprocal rank fusion of two ranked lists and the graph around them.

    A hit at 0-based rank p of the vector list adds weights[0] / (rrf_k + 1 + p), one of the
    keyword list weights[1] / (rrf_k + 1 + p); every chunk one hop from a seed (an id of
    either list) that is not a seed itself scores weights[2] / (2 * (rrf_k + 1)). The best
    top_k by score, ties by id, as (id, score); sums are taken in float32, vector term first.
    """
    w = np.asarray(weights, dtype=np.float32)
    base = np.float32(rrf_k + 1)
    seeds = sorted(set(vector_ids) | set(keyword_ids))
    slot = {gid: i for i, gid in enumerate(seeds)}
    scores = np.zeros(len(seeds), dtype=np.float32)
    for weight, ids in ((w[0], vector_ids), (w[1], keyword_ids)):
        if len(ids):
            terms = weight / (np.arange(len(ids), dtype=np.float32) + base)
            np.add.at(scores, [slot[gid] for gid in ids], terms)
    extra = sorted(set(neighbours(seeds)) - slot.keys())
    all_ids = np.array(seeds + extra, dtype=np.int64)
    all_scores = np.concatenate([scores, np.full(len(extra), w[2] / (np.float32(2) * base), dtype=np.float32)])
    order = np.lexsort((all_ids, -all_scores))[:top_k]
    return [(int(all_ids[i]), float(all_scores[i])) for i in order]


class Index:
    """One engine and the edges it was given; every call to the engine's API is made here."""

    def __init__(self, engine, edges: np.ndarray) -> None:
        self.engine = engine
        self.edges = edges  # (n, 3) int64 rows: source, target, edge type code
        # (target, type code) rows of the edges leaving each chunk, in the order they were added
        rows = edges[np.argsort(edges[:, 0], kind="stable")]
        bounds = np.searchsorted(rows[:, 0], np.arange(len(engine) + 1))
        self._out = [rows[a:b, 1:] for a, b in zip(bounds[:-1], bounds[1:])]

    # -- building, saving, loading ---------------------------------------------------------------
    @classmethod
    def build(
        cls,
        dim: int,
        texts: Sequence[str],
        vectors: np.ndarray,
        metadata: Sequence[str],
        edges: np.ndarray,
        progress: Callable[[int], object] | None = None,
    ) -> Index:
        """An engine holding chunk i as (texts[i], vectors[i], metadata[i]) under id i, and the
        edges (source, target, type code)."""
        from morvalen_py import EdgeType, MorvalenEngine

        engine = MorvalenEngine(dim, max_elements=len(texts))
        for i, (text, vector, meta) in enumerate(zip(texts, vectors, metadata)):
            gid = engine.ingest(text, vector.tolist(), meta)
            assert gid == i
            if progress is not None:
                progress(1)
        types = [getattr(EdgeType, name) for name in EDGE_TYPES]
        for source, target, kind in edges.tolist():
            engine.add_edge(source, target, types[kind])
        return cls(engine, edges)

    def save(self, path: Path) -> None:
        self.engine.save_to_file(str(path))
        np.save(path.with_suffix(".edges.npy"), self.edges)

    @classmethod
    def load(cls, path: Path, dim: int) -> Index:
        from morvalen_py import MorvalenEngine

        engine = MorvalenEngine(dim, max_elements=0)  # load replaces everything; reserve nothing
        engine.load_from_file(str(path))
        return cls(engine, np.load(path.with_suffix(".edges.npy")))

    @staticmethod
    def files(path: Path) -> list[Path]:
        return [path, path.with_suffix(".edges.npy")]

    def __len__(self) -> int:
        return len(self.engine)

    def metadata(self, gid: int) -> str:
        return self.engine.get_node(gid).metadata

    # -- the graph ---------------------------------------------------------------------------------
    def out_links(self, gid: int) -> np.ndarray:
        """(target, type code) rows of the edges leaving a chunk, in the order they were added."""
        return self._out[gid]

    def neighbours(self, seeds: Iterable[int]) -> set[int]:
        """Targets of the edges leaving the seeds (the seeds themselves included if linked)."""
        found: set[int] = set()
        for seed in seeds:
            found.update(self.out_links(seed)[:, 0].tolist())
        return found

    # -- searching ---------------------------------------------------------------------------------
    def vector_ids(self, vector: Sequence[float], n: int, ef: int = 50) -> list[int]:
        """The vector list as a fused query sees it: the n nearest found with pool ef."""
        return self._list(list(vector), "", n, ef)

    def keyword_ids(self, terms: str, n: int) -> list[int]:
        """The keyword list: the n best chunks by BM25 for already analysed terms."""
        return self._list([], terms, n, 50) if terms else []

    def _list(self, vector: list[float], text: str, n: int, ef: int) -> list[int]:
        if n > MAX_LIST:
            raise ValueError(f"lists of more than {MAX_LIST} hits cannot be read from this engine")
        graph_term = np.float32(1) / np.float32(2 * (DEFAULT_RRF_K + 1))
        hits = self.engine.query(vector, text, top_k=n, search_ef=ef)
        return [gid for gid, score in hits if score > graph_term]

    def query(
        self,
        vector: Sequence[float],
        terms: str,
        top_k: int = 10,
        ef: int = 50,
        weights: tuple[float, float, float] = DEFAULT_WEIGHTS,
        rrf_k: float = DEFAULT_RRF_K,
    ) -> list[tuple[int, float]]:
        """The fused query: both searches asked for 2 * top_k hits, fused by `fuse`."""
        if tuple(weights) == DEFAULT_WEIGHTS and rrf_k == DEFAULT_RRF_K:
            return self.engine.query(list(vector), terms, top_k=top_k, search_ef=ef)
        n = CANDIDATE_FACTOR * top_k
        vector_ids = self.vector_ids(vector, n, ef) if len(vector) else []
        keyword_ids = self.keyword_ids(terms, n)
        return fuse(vector_ids, keyword_ids, self.neighbours, top_k, weights, rrf_k)
