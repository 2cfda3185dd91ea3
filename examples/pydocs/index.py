"""The retrieval engine behind the knowledge base: the one module that calls its API.

`Index` holds one `morvalen.Engine` (chunks with vectors, analysed text and metadata, and the
graph) and the typed edges it was given, and answers the searches the knowledge base needs:
the vector list, the keyword list, the one-hop graph step and the fused query with tunable
weights.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import morvalen

DEFAULT_WEIGHTS = (1.0, 1.0, 1.0)  # (vector, keyword, graph): the engine's equal-weight fusion
DEFAULT_RRF_K = 60.0
EDGE_TYPES = ("RELATES_TO", "EXPLAINS")  # edge type codes 0 and 1, as the engine numbers them
# The vector graph's neighbour rule. "diverse" keeps links that point in different directions,
# which keeps clusters of near-identical passages (overloads, continuations) reachable: on the
# questions of evaluate.py the ten nearest chunks are found far more often than with "closest".
GRAPH = "diverse"
THREADS = 2  # batch calls spread over at most this many threads (shared machines)


def _threads() -> int:
    import os

    return max(1, min(THREADS, len(os.sched_getaffinity(0))))


class Index:
    """One engine and the edges it was given; every call to the engine's API is made here."""

    def __init__(self, engine: morvalen.Engine, edges: np.ndarray) -> None:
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
    ) -> Index:
        """An engine holding chunk i as (texts[i], vectors[i], metadata[i]) under id i, and the
        edges (source, target, type code)."""
        import morvalen

        engine = morvalen.Engine(dim, graph=GRAPH, threads=_threads(), build="parallel")
        ids = engine.add(vectors=np.ascontiguousarray(vectors, dtype=np.float32), texts=list(texts),
                         metadata=list(metadata))
        assert len(ids) == 0 or (ids[0] == 0 and ids[-1] == len(texts) - 1)
        if len(edges):
            engine.add_edges(edges[:, 0], edges[:, 1], edges[:, 2].tolist())
        return cls(engine, edges)

    def save(self, path: Path) -> None:
        self.engine.save(path)
        np.save(path.with_suffix(".edges.npy"), self.edges)

    @classmethod
    def load(cls, path: Path) -> Index:
        import morvalen

        engine = morvalen.Engine.load(path, graph=GRAPH, threads=_threads())
        return cls(engine, np.load(path.with_suffix(".edges.npy")))

    @staticmethod
    def files(path: Path) -> list[Path]:
        return [path, path.with_suffix(".edges.npy")]

    def __len__(self) -> int:
        """The ids handed out, deleted chunks included: vectors and links are kept by id."""
        return len(self.engine)

    def live_ids(self) -> np.ndarray:
        """The ids of the chunks held, ascending (ids of deleted chunks are never reused)."""
        return np.flatnonzero(~self.engine.is_deleted(np.arange(len(self.engine))))

    def metadata(self, gid: int) -> str:
        return self.engine.node(gid).metadata

    # -- the graph ---------------------------------------------------------------------------------
    def out_links(self, gid: int) -> np.ndarray:
        """(target, type code) rows of the edges leaving a chunk, in the order they were added."""
        return self._out[gid]

    def neighbours(self, seeds: Iterable[int]) -> list[int]:
        """The engine's graph step: targets of the edges leaving the seeds, seeds left out."""
        targets: list[int] = self.engine.expand(np.fromiter(seeds, dtype=np.uint32)).tolist()
        return targets

    # -- searching ---------------------------------------------------------------------------------
    def vector_ids(self, vector: Sequence[float], n: int, ef: int = 50) -> list[int]:
        """The vector list as a fused query sees it: the n nearest found with pool ef."""
        ids, _ = self.engine.search(np.asarray(vector, dtype=np.float32), n, ef)
        return [i for i in ids[0].tolist() if i >= 0]

    def keyword_ids(self, terms: str, n: int) -> list[int]:
        """The keyword list: the n best chunks by BM25 for already analysed terms."""
        ids, _ = self.engine.search_text([terms], n)
        return [i for i in ids[0].tolist() if i >= 0]

    def query(
        self,
        vector: Sequence[float] | np.ndarray,
        terms: str,
        top_k: int = 10,
        ef: int = 50,
        weights: tuple[float, float, float] = DEFAULT_WEIGHTS,
        rrf_k: float = DEFAULT_RRF_K,
    ) -> list[tuple[int, float]]:
        """The fused query: both searches asked for 2 * top_k hits, fused with these weights."""
        queries = np.asarray(vector, dtype=np.float32) if len(vector) else None
        return self.engine.query(queries, [terms], top_k=top_k, ef=ef, weights=weights, rrf_k=rrf_k)[0]

    def fuse(
        self,
        vector_ids: Sequence[int],
        keyword_ids: Sequence[int],
        top_k: int,
        weights: tuple[float, float, float] = DEFAULT_WEIGHTS,
        rrf_k: float = DEFAULT_RRF_K,
    ) -> list[tuple[int, float]]:
        """What `query` gives for lists it would have searched: lets a caller that keeps the
        lists (the tuning in evaluate.py) try many weights without searching again."""
        import morvalen

        seeds = sorted(set(vector_ids) | set(keyword_ids))
        return morvalen.fuse(np.array(vector_ids, dtype=np.uint32), np.array(keyword_ids, dtype=np.uint32),
                             np.array(self.neighbours(seeds), dtype=np.uint32), top_k, weights, rrf_k)
