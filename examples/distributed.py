"""The Python documentation knowledge base on two shards, answering as one engine.

Takes the chunks, MiniLM embeddings and cross-reference graph of examples/demo.py (the
embeddings from the demo's cache: run `make demo` first, or let this embed the chunks itself,
several minutes on two cores) and loads them into
  - one morvalen.Engine in this process, and
  - a ShardedEngine of two Ray actors, saved under .cache/pydocs/sharded-2/ and reopened by
    later runs,
both with the diversity graph. Then it asks the demo's questions of both and shows the top
results side by side. The keyword lists must be identical (ids and score bits): BM25 runs
with the statistics of the whole corpus on every shard. The fused lists are identical
wherever the vector searches agree; where the approximate searches (pool ef) differ, both
engines are asked again with an exact search (ef = corpus size) and must then agree.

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
from pydocs.kb import CACHE, SECTIONS, SOURCES, KnowledgeBase, embed_cached, keyword_query

from demo import QUESTIONS

BATCH = 2000  # rows per add: each is one synced log record per shard
GRAPH = "diverse"


def load_chunks() -> dict:
    start = time.perf_counter()
    chunks = corpus.load_corpus(SOURCES, SECTIONS)
    graph = edges.build_graph(chunks)
    data = {
        "vectors": embed_cached(MiniLMEncoder(), [c.text for c in chunks], CACHE, print),
        "texts": [c.text for c in chunks],
        "metadata": [json.dumps(c.metadata(), ensure_ascii=False) for c in chunks],
        "sources": [s for s, _, _ in graph.edges],
        "targets": [t for _, t, _ in graph.edges],
        "types": [getattr(morvalen.EdgeType, kind) for _, _, kind in graph.edges],
    }
    print(f"  {len(chunks)} chunks and {len(graph.edges)} edges ready in {time.perf_counter() - start:.1f} s")
    return data


def fill(engine, data: dict) -> float:
    """Adds the chunks in batches and the edges in one call; returns the seconds taken."""
    start = time.perf_counter()
    for lo in range(0, len(data["texts"]), BATCH):
        engine.add(data["vectors"][lo:lo + BATCH], data["texts"][lo:lo + BATCH], data["metadata"][lo:lo + BATCH])
    engine.add_edges(data["sources"], data["targets"], data["types"])
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rebuild", action="store_true", help="build the shards again")
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--top-k", type=int, default=4)
    parser.add_argument("--ef", type=int, default=50, help="vector search pool of both engines")
    args = parser.parse_args()

    kb = KnowledgeBase.open()  # the demo's knowledge base: its question encoder and fingerprint
    print("Loading the chunks of the demo")
    data = load_chunks()
    single = morvalen.Engine(DIM, graph=GRAPH, threads=1)
    print(f"  one engine (1 thread) filled in {fill(single, data):.1f} s")

    os.environ.setdefault("RAY_worker_niceness", "0")  # shard actors at the caller's priority, not 15
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="error")
    path = CACHE / f"sharded-{args.shards}"
    saved = path.with_suffix(".json")
    fingerprint = kb.manifest["fingerprint"]
    if not args.rebuild and saved.exists() and json.loads(saved.read_text()) == {"fingerprint": fingerprint, "graph": GRAPH}:
        start = time.perf_counter()
        se = ShardedEngine.open(path, threads=1)
        print(f"Opened {len(se)} chunks on {se.shards} shards from {path} in {time.perf_counter() - start:.1f} s")
    else:
        if path.exists():
            shutil.rmtree(path)
        se = ShardedEngine(DIM, shards=args.shards, graph=GRAPH, threads=1, path=path)
        print(f"  {args.shards} shards (1 thread each) filled in {fill(se, data):.1f} s")
        se.save()
        saved.write_text(json.dumps({"fingerprint": fingerprint, "graph": GRAPH}))
    if len(se) != len(single) or se.edge_count != single.edge_count:
        raise SystemExit(f"{path} holds another corpus than the demo's: rerun with --rebuild")

    same = 0
    for question in QUESTIONS:
        vec = np.array([kb.embed(question)], dtype=np.float32)
        keywords = [keyword_query(question)]
        k = 2 * args.top_k
        one_kw, many_kw = single.search_text(keywords, k), se.search_text(keywords, k)
        if not (np.array_equal(one_kw[0], many_kw[0]) and np.array_equal(one_kw[1].view(np.uint32), many_kw[1].view(np.uint32))):
            raise SystemExit(f"keyword lists differ for {question!r}: {one_kw} and {many_kw}")
        start = time.perf_counter()
        one = single.query(vec, keywords, args.top_k, args.ef)[0]
        one_ms = (time.perf_counter() - start) * 1e3
        start = time.perf_counter()
        many = se.query(vec, keywords, args.top_k, args.ef)[0]
        many_ms = (time.perf_counter() - start) * 1e3
        agree = one == many
        same += agree
        print(f"\nQ: {question}   (keywords: {keywords[0]})")
        print(f"   one engine {one_ms:.1f} ms, {se.shards} shards {many_ms:.1f} ms: "
              f"{'same top results, same scores' if agree else 'top results differ'}")
        for rank, ((g1, s1), (g2, s2)) in enumerate(zip(one, many), 1):
            other = "" if (g1, s1) == (g2, s2) else f"   (one engine: {g1} {s1:.4f} {kb.node(g1)['title']})"
            print(f"  {rank}. {g2:6d} {s2:.4f}  {corpus.shorten(kb.node(g2)['title'], 60)}{other}")
        if not agree:  # the approximate vector searches differ: exact searches must not
            exact = len(single)
            if single.query(vec, keywords, args.top_k, exact) != se.query(vec, keywords, args.top_k, exact):
                raise SystemExit(f"with exact vector search the answers to {question!r} still differ")
            print(f"   with exact vector search (ef {exact}) both give the same top {args.top_k}")
    print(f"\n{same} of {len(QUESTIONS)} questions: the same top {args.top_k} (ids and scores) at ef {args.ef} "
          f"on {se.shards} shards as on one engine; keyword lists identical for all")
    se.close()
    ray.shutdown()


if __name__ == "__main__":  # required: the embedding step starts worker processes
    main()
