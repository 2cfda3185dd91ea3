"""How the knowledge base turns a question into ranked chunks.

Two stages. First the engine's fused query: the vector list and the keyword list, each asked
for 2 x `pool` hits, fused by weighted reciprocal rank fusion (`weights`, `rrf_k`), best
`pool` kept. Then, when `rescore` is set, those candidates and the graph around them are
scored again and the best top_k kept:

    score(c) = cosine(question, c) + blend * F(c) + graph * sum of F(s) over seeds s -> c

where F is the fused score scaled by rrf_k + 1 (a first place in a list of weight 1 gives 1),
and the seeds are the best `expand` candidates: each one-hop neighbour they reach along edges
of `edge_types` joins the candidates, with the fused scores of the seeds that link to it as
its graph support. A chunk that several good hits cross-reference is likely what they are
about; the cosine, from the stored vectors, puts the candidates found by different signals
on one scale.

The engine's own graph signal gives every neighbour the same score, which cannot tell a
neighbour of the first hit from a neighbour of the fortieth; the second stage weighs them.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np

from .index import EDGE_TYPES

EDGE_CODES = {name: code for code, name in enumerate(EDGE_TYPES)}


@dataclass(frozen=True)
class Pipeline:
    weights: tuple[float, float, float] = (1.0, 1.0, 1.0)  # fused query: vector, keyword, graph
    rrf_k: float = 60.0
    ef: int = 50  # HNSW candidate pool; raised to the vector list's length when that is longer
    rescore: bool = False  # second stage; without it the answer is the fused query's top_k
    pool: int = 10  # candidates the fused query gives the second stage
    blend: float = 0.0  # weight of the fused score in the second stage
    expand: int = 0  # best candidates whose graph neighbours join the candidates
    graph: float = 0.0  # weight of the graph support in the second stage
    edge_types: tuple[str, ...] = EDGE_TYPES  # edges the second stage follows

    def candidates(self, top_k: int) -> int:
        """How many hits the fused query is asked for."""
        return max(self.pool, top_k) if self.rescore else top_k

    def search_ef(self, top_k: int) -> int:
        """The HNSW pool: at least the vector list's length, 2 x candidates."""
        return max(self.ef, 2 * self.candidates(top_k)) if self.rescore else self.ef

    def describe(self) -> str:
        wv, wk, wg = self.weights
        text = f"fused query: weights vector {wv:g}, keyword {wk:g}, graph {wg:g}, rrf_k {self.rrf_k:g}"
        if self.rescore:
            text += f"; best {self.pool} re-scored: cosine + {self.blend:g} x fused"
            if self.expand:
                edges = "/".join(self.edge_types)
                text += f" + {self.graph:g} x graph support from the best {self.expand} ({edges} edges)"
        return text


def rerank(
    fused: Sequence[tuple[int, float]],
    cosine: Callable[[np.ndarray], np.ndarray],
    links: Callable[[int], np.ndarray],
    pipeline: Pipeline,
) -> tuple[list[tuple[int, float]], dict[int, list[int]]]:
    """The second stage on the fused query's candidates, (id, fused score) best first.

    cosine(ids) gives the similarity of chunks to the question; links(id) the (target, type
    code) rows of the edges leaving a chunk. Returns every candidate as (id, score), best
    first (ties by id), and for each chunk that graph support reached, the seeds linking to it.
    """
    scale = pipeline.rrf_k + 1
    fused_of = {gid: scale * score for gid, score in fused}
    support: dict[int, float] = {}
    linked: dict[int, list[int]] = {}
    codes = {EDGE_CODES[name] for name in pipeline.edge_types}
    for seed, _ in fused[: pipeline.expand]:
        targets = {target for target, code in links(seed).tolist() if code in codes and target != seed}
        for target in sorted(targets):
            support[target] = support.get(target, 0.0) + fused_of[seed]
            linked.setdefault(target, []).append(seed)
    ids = np.array(sorted(fused_of.keys() | support.keys()), dtype=np.int64)
    if not len(ids):
        return [], linked
    scores = cosine(ids).astype(np.float64)
    scores += pipeline.blend * np.array([fused_of.get(i, 0.0) for i in ids.tolist()])
    scores += pipeline.graph * np.array([support.get(i, 0.0) for i in ids.tolist()])
    order = np.lexsort((ids, -scores))
    return [(int(ids[i]), float(scores[i])) for i in order], linked
