"""The Python documentation knowledge base on two shards, answering as the single engine.

Builds (once) the same chunks, embeddings and graph as examples/demo.py into a ShardedEngine
of two Ray actors under .cache/pydocs/sharded-2/, then asks the demo's questions of both the
single engine of the demo and the sharded one and shows their top results side by side.
Later runs reopen the saved shards. The embeddings come from the demo's cache (run
`make demo` first, or let this embed the chunks itself: several minutes on two cores).

Usage: python examples/distributed.py [--rebuild] [--shards N] [--top-k K] [--ef EF]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import time
from pathlib import Path

import numpy as np
import ray

import morvalen
from morvalen.distributed import ShardedEngine
from pydocs import corpus, edges
from pydocs.embedder import DIM, MiniLMEncoder
from pydocs.kb import CACHE, EDGE_CODES, SECTIONS, SOURCES, KnowledgeBase, embed_cached, keyword_query

from demo import QUESTIONS

BATCH = 2000  # rows per add: each is one synced log record per shard


def build(path: Path, shards: int, fingerprint: str) -> ShardedEngine:
    start = time.perf_counter()
    chunks = corpus.load_corpus(SOURCES, SECTIONS)
    graph = edges.build_graph(chunks)
    vectors = embed_cached(MiniLMEncoder(), [c.text for c in chunks], CACHE, print)
    print(f"  {len(chunks)} chunks and {len(graph.edges)} edges ready in {time.perf_counter() - start:.1f} s")

    if path.exists():
        shutil.rmtree(path)
    start = time.perf_counter()
    se = ShardedEngine(DIM, shards=shards, threads=1, path=path)
    for lo in range(0, len(chunks), BATCH):
        part = chunks[lo:lo + BATCH]
        se.add(vectors[lo:lo + BATCH], [c.text for c in part],
               [json.dumps(c.metadata(), ensure_ascii=False) for c in part])
    types = [getattr(morvalen.EdgeType, kind) for _, _, kind in graph.edges]
    se.add_edges([s for s, _, _ in graph.edges], [t for _, t, _ in graph.edges], types)
    indexed = time.perf_counter() - start
    se.save()
    print(f"  indexed on {shards} shards in {indexed:.1f} s, saved in {time.perf_counter() - start - indexed:.1f} s")
    path.with_suffix(".json").write_text(json.dumps({"fingerprint": fingerprint, "index_seconds": indexed}))
    return se


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rebuild", action="store_true", help="build the shards again")
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--top-k", type=int, default=4)
    parser.add_argument("--ef", type=int, default=50, help="vector search pool of both engines")
    args = parser.parse_args()

    kb = KnowledgeBase.open()  # the demo's single engine, built or loaded as `make demo` does
    assert set(EDGE_CODES) <= set(morvalen.EdgeType.__members__)
    os.environ.setdefault("RAY_worker_niceness", "0")  # shard actors at the caller's priority, not 15
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="error")
    path = CACHE / f"sharded-{args.shards}"
    saved = path.with_suffix(".json")
    fingerprint = kb.manifest["fingerprint"]
    if not args.rebuild and saved.exists() and json.loads(saved.read_text())["fingerprint"] == fingerprint:
        start = time.perf_counter()
        se = ShardedEngine.open(path, threads=1)
        print(f"Opened {len(se)} chunks on {se.shards} shards from {path} in {time.perf_counter() - start:.1f} s")
    else:
        print(f"Building the knowledge base on {args.shards} shards under {path}")
        se = build(path, args.shards, fingerprint)
    assert len(se) == kb.manifest["chunks"], "the shards hold a different corpus than the single engine"

    same = 0
    for question in QUESTIONS:
        vec = kb.embed(question)
        keywords = keyword_query(question)
        start = time.perf_counter()
        one = kb.engine.query(vec, keywords, top_k=args.top_k, search_ef=args.ef)
        one_ms = (time.perf_counter() - start) * 1e3
        start = time.perf_counter()
        many = se.query(np.array([vec], dtype=np.float32), [keywords], top_k=args.top_k, ef=args.ef)[0]
        many_ms = (time.perf_counter() - start) * 1e3
        agree = [g for g, _ in one] == [g for g, _ in many]
        same += agree
        print(f"\nQ: {question}   (keywords: {keywords})")
        print(f"   single engine {one_ms:.1f} ms, {se.shards} shards {many_ms:.1f} ms: "
              f"{'same top results' if agree else 'top results differ'}")
        for rank, ((g1, s1), (g2, s2)) in enumerate(zip(one, many), 1):
            title = kb.node(g2)["title"]
            mark = "" if (g1, s1) == (g2, s2) else f"   (single engine: {g1} {s1:.4f} {kb.node(g1)['title']})"
            print(f"  {rank}. {g2:6d} {s2:.4f}  {corpus.shorten(title, 60)}{mark}")
    print(f"\n{same} of {len(QUESTIONS)} questions: the same top {args.top_k} (ids and scores) on "
          f"{se.shards} shards as on the single engine")
    se.close()
    ray.shutdown()
    if same != len(QUESTIONS):
        raise SystemExit(1)


if __name__ == "__main__":  # required: the embedding step starts worker processes
    main()
