"""The Python documentation knowledge base on two shards, answering as the demo's engine.

Opens the demo's knowledge base (examples/demo.py: built once into .cache/pydocs, or loaded)
and loads the same chunks into a ShardedEngine of two Ray actors, with the same vector graph
rule: the analysed keyword text, the vectors, the metadata and the typed edges, under the same
ids. The shards are saved under .cache/pydocs/sharded-2/ and reopened by later runs. Then it
asks the demo's questions of both through the demo's own two-stage pipeline (the fused query,
then the re-scoring of its candidates with the stored vectors and the graph) and shows the
answers side by side.

The keyword lists must be identical, ids and score bits: BM25 runs with the statistics of
the whole corpus on every shard. The fused lists are identical wherever the vector searches
agree; where the approximate searches differ, both engines are asked again with an exact
search (ef = corpus size) and must then agree.

Usage: python examples/distributed.py [--rebuild] [--shards N] [--top-k K]
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import shutil
import time
from collections.abc import Callable

import numpy as np
import ray

from morvalen.distributed import ShardedEngine
from pydocs.index import GRAPH
from pydocs.kb import CACHE, SHIPPED, KnowledgeBase
from pydocs.pipeline import rerank

from demo import QUESTIONS

BATCH = 2000  # rows per add: each is one synced log record per shard


def fill(se: ShardedEngine, kb: KnowledgeBase) -> float:
    """Adds the knowledge base's chunks under the same ids (a chunk an update deleted is added
    as a placeholder and deleted again), then its edges; returns seconds."""
    n = len(kb.index)
    live = kb.live_ids()
    metadata = [""] * n
    for i in live.tolist():
        metadata[i] = kb.index.metadata(i)
    terms = [kb.analyser(json.loads(m)["text"]) if m else "" for m in metadata]  # what the keyword index holds
    vectors = kb.vectors.copy()
    vectors[np.setdiff1d(np.arange(n), live)] = 1.0  # placeholders need a direction
    edges = kb.index.edges
    start = time.perf_counter()
    for lo in range(0, n, BATCH):
        se.add(vectors[lo:lo + BATCH], terms[lo:lo + BATCH], metadata[lo:lo + BATCH])
    if len(live) < n:
        se.delete(np.setdiff1d(np.arange(n), live))
    se.add_edges(edges[:, 0], edges[:, 1], edges[:, 2].tolist())
    return time.perf_counter() - start


Fused = list[tuple[int, float]]


def answer(query: Callable[..., list[Fused]], kb: KnowledgeBase, vector: np.ndarray, terms: str, top_k: int,
           ef: int) -> tuple[Fused, Fused]:
    """The demo's pipeline over one engine's fused query: (fused candidates, final answer)."""
    p = SHIPPED
    fused = query(vector[None, :], [terms], p.candidates(top_k), ef, p.weights, p.rrf_k)[0]
    ranked, _ = rerank(fused, lambda ids: kb.vectors[ids] @ vector, kb.index.out_links, p)
    return fused, ranked[:top_k]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rebuild", action="store_true", help="build the shards again")
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--top-k", type=int, default=5)
    args = parser.parse_args()

    kb = KnowledgeBase.open()
    single = kb.index.engine

    os.environ.setdefault("RAY_worker_niceness", "0")  # shard actors at the caller's priority, not 15
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level=logging.ERROR)
    path = CACHE / f"sharded-{args.shards}"
    saved = path.with_suffix(".json")
    stamp = {"fingerprint": kb.manifest["fingerprint"], "graph": GRAPH}
    if not args.rebuild and saved.exists() and json.loads(saved.read_text()) == stamp:
        start = time.perf_counter()
        se = ShardedEngine.open(path, threads=1)
        print(f"Opened {len(se)} chunks on {se.shards} shards from {path} in {time.perf_counter() - start:.1f} s")
    else:
        if path.exists():
            shutil.rmtree(path)
        se = ShardedEngine(single.dim, shards=args.shards, graph=GRAPH, threads=1, build="parallel", path=path)
        print(f"{len(single)} chunks on {args.shards} shards (1 thread each) filled in {fill(se, kb):.1f} s")
        se.save()
        saved.write_text(json.dumps(stamp))
    if len(se) != len(single) or se.edge_count != single.edge_count:
        raise SystemExit(f"{path} holds another corpus than the demo's: rerun with --rebuild")

    same = 0
    vectors = kb.embed(QUESTIONS)
    for question, vector in zip(QUESTIONS, vectors):
        terms = kb.analyser(question)
        k = 2 * SHIPPED.candidates(args.top_k)
        one_kw, many_kw = single.search_text([terms], k), se.search_text([terms], k)
        if not (np.array_equal(one_kw[0], many_kw[0]) and np.array_equal(one_kw[1].view(np.uint32), many_kw[1].view(np.uint32))):
            raise SystemExit(f"keyword lists differ for {question!r}")
        ef = SHIPPED.search_ef(args.top_k)
        start = time.perf_counter()
        one_fused, one = answer(single.query, kb, vector, terms, args.top_k, ef)
        one_ms = (time.perf_counter() - start) * 1e3
        start = time.perf_counter()
        many_fused, many = answer(se.query, kb, vector, terms, args.top_k, ef)
        many_ms = (time.perf_counter() - start) * 1e3
        agree = one == many
        same += agree
        print(f"\nQ: {question}   (keywords: {terms})")
        print(f"   one engine {one_ms:.1f} ms, {se.shards} shards {many_ms:.1f} ms: "
              f"{'same answers, same scores' if agree else 'answers differ'}"
              f"{'' if one_fused == many_fused else ' (fused candidates differ)'}")
        for rank, ((g1, s1), (g2, s2)) in enumerate(zip(one, many), 1):
            other = "" if (g1, s1) == (g2, s2) else f"   (one engine: {g1} {s1:.4f} {kb.node(g1)['title']})"
            print(f"  {rank}. {g2:6d} {s2:.4f}  {kb.node(g2)['title'][:60]}{other}")
        if one_fused != many_fused:  # the approximate vector searches differ: exact ones must not
            exact = len(single)
            if answer(single.query, kb, vector, terms, args.top_k, exact) != answer(se.query, kb, vector, terms, args.top_k, exact):
                raise SystemExit(f"with exact vector search the answers to {question!r} still differ")
            print(f"   with exact vector search (ef {exact}) both give the same candidates and answers")
    print(f"\n{same} of {len(QUESTIONS)} questions: the same top {args.top_k} answers (ids and scores) on "
          f"{se.shards} shards as on the demo's engine; keyword lists identical for all")
    se.close()
    ray.shutdown()


if __name__ == "__main__":  # required: the embedding step starts worker processes
    main()
