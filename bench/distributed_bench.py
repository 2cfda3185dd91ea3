"""Throughput of the sharded engine with 1 and 2 shards beside the in-process engine.

Data: the Python documentation knowledge base of examples/demo.py (its chunks, MiniLM
embeddings from the demo's cache under .cache/pydocs, and its cross-reference graph).
Queries: 256 chunks picked at random, each asked as a fused query whose vector is the chunk's
embedding plus Gaussian noise (renormalised) and whose text is the first eight words of the
chunk; top_k 10, ef 50.

Configurations, each measured in every round, in a rotating order so that a change in the
load of the (shared) machine falls on all of them alike:
  engine-1t    morvalen.Engine, 1 thread, sequential build (the graph each shard builds)
  engine-2t    morvalen.Engine, 2 threads, parallel build
  sharded-1    ShardedEngine, 1 shard actor of 1 thread
  sharded-2    ShardedEngine, 2 shard actors of 1 thread each
Build: add in batches of 2,000 rows, then every edge in one call (for the sharded engine:
Ray transfer, routing and a synced log record per shard and call included; actor start and
save excluded). Queries: one query per call, and batches of 64 rows per call.

Usage: distributed_bench.py [--rounds R] [--query-rounds Q] [--out FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import ray

import morvalen
from morvalen.distributed import ShardedEngine

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from pydocs import corpus, edges  # noqa: E402
from pydocs.embedder import DIM, MiniLMEncoder  # noqa: E402
from pydocs.kb import CACHE, SECTIONS, SOURCES, embed_cached  # noqa: E402

from common import Rounds  # noqa: E402

BATCH = 2000
QUERIES = 256
QUERY_BATCH = 64
TOP_K = 10
EF = 50
CONFIGS = ("engine-1t", "engine-2t", "sharded-1", "sharded-2")


def load_data() -> dict:
    chunks = corpus.load_corpus(SOURCES, SECTIONS)
    graph = edges.build_graph(chunks)
    vectors = embed_cached(MiniLMEncoder(), [c.text for c in chunks], CACHE, lambda _: None)
    texts = [c.text for c in chunks]
    meta = [json.dumps(c.metadata(), ensure_ascii=False) for c in chunks]
    src = np.array([s for s, _, _ in graph.edges], dtype=np.uint32)
    dst = np.array([t for _, t, _ in graph.edges], dtype=np.uint32)
    kinds = [getattr(morvalen.EdgeType, k) for _, _, k in graph.edges]
    rng = np.random.default_rng(2026)
    picked = rng.choice(len(chunks), QUERIES, replace=False)
    q = vectors[picked] + rng.normal(0, 0.05, (QUERIES, DIM)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    qtexts = [" ".join(texts[i].split()[:8]) for i in picked]
    return {"vectors": vectors, "texts": texts, "meta": meta, "src": src, "dst": dst, "kinds": kinds,
            "queries": q.astype(np.float32), "qtexts": qtexts}


def make(config: str, folder: Path):
    if config == "engine-1t":
        return morvalen.Engine(DIM, threads=1)
    if config == "engine-2t":
        return morvalen.Engine(DIM, threads=2, build="parallel")
    shards = int(config.split("-")[1])
    se = ShardedEngine(DIM, shards=shards, threads=1, path=folder / config)
    se.status()  # actors up before the clock starts
    return se


def build(engine, data: dict) -> float:
    start = time.perf_counter()
    n = len(data["texts"])
    for lo in range(0, n, BATCH):
        engine.add(data["vectors"][lo:lo + BATCH], data["texts"][lo:lo + BATCH], data["meta"][lo:lo + BATCH])
    engine.add_edges(data["src"], data["dst"], data["kinds"])
    return time.perf_counter() - start


def query_rates(engine, data: dict) -> tuple[float, float, float]:
    """Queries per second one per call and in batches, and the CPU milliseconds this
    process (the coordinator, for a sharded engine) spends per query one per call."""
    q, t = data["queries"], data["qtexts"]
    start, cpu = time.perf_counter(), time.process_time()
    for i in range(QUERIES):
        engine.query(q[i:i + 1], t[i:i + 1], TOP_K, EF)
    single = QUERIES / (time.perf_counter() - start)
    cpu_ms = (time.process_time() - cpu) * 1e3 / QUERIES
    start = time.perf_counter()
    for lo in range(0, QUERIES, QUERY_BATCH):
        engine.query(q[lo:lo + QUERY_BATCH], t[lo:lo + QUERY_BATCH], TOP_K, EF)
    batched = QUERIES / (time.perf_counter() - start)
    return single, batched, cpu_ms


def resident(engine: ShardedEngine) -> list[int]:
    """Each shard process's resident memory, free heap handed back first."""
    return ray.get([a.resident_bytes.remote() for a in engine.actors])


def close(engine) -> None:
    if isinstance(engine, ShardedEngine):
        engine.close()


def summary(values: list[float]) -> dict:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=3, help="builds of each configuration")
    parser.add_argument("--query-rounds", type=int, default=5, help="query passes of each configuration")
    parser.add_argument("--out", type=Path, default=ROOT / ".cache" / "bench" / "distributed.json")
    args = parser.parse_args()

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True).stdout.strip()
    dirty = bool(subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                                capture_output=True, text=True).stdout.strip())
    data = load_data()
    print(f"{len(data['texts'])} chunks, {len(data['src'])} edges, {QUERIES} queries; commit {commit}"
          f"{' (uncommitted changes)' if dirty else ''}; load average {os.getloadavg()}", flush=True)
    os.environ.setdefault("RAY_worker_niceness", "0")  # shard actors at the caller's priority, not 15
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="error")
    folder = Path(tempfile.mkdtemp(prefix="distributed-bench-"))
    builds: dict[str, list[float]] = {c: [] for c in CONFIGS}
    single: dict[str, list[float]] = {c: [] for c in CONFIGS}
    batched: dict[str, list[float]] = {c: [] for c in CONFIGS}
    cpu: dict[str, list[float]] = {c: [] for c in CONFIGS}
    memory: dict[str, list[int]] = {}
    build_cpu: dict[str, list[float]] = {c: [] for c in CONFIGS}
    empty_rss: list[int] = []
    loads = [os.getloadavg()[0]]
    kept: dict[str, object] = {}
    for r in Rounds(args.rounds):
        order = Rounds.turns(CONFIGS, r, rotate=True)
        for config in order:
            if config in kept:
                close(kept.pop(config))
            shutil.rmtree(folder / config, ignore_errors=True)
            engine = make(config, folder)
            sharded = isinstance(engine, ShardedEngine)
            before = engine.status() if sharded else []
            empty = resident(engine) if sharded else []
            cpu_start = time.process_time()
            seconds = build(engine, data)
            builds[config].append(seconds)
            caller_cpu = time.process_time() - cpu_start
            shard_cpu = 0.0
            if sharded:  # memory the chunks added to each shard process, and CPU
                empty_rss.extend(empty)
                after = engine.status()
                memory[config] = [a - b for a, b in zip(resident(engine), empty)]
                shard_cpu = sum(a["cpu_seconds"] - b["cpu_seconds"] for a, b in zip(after, before))
            build_cpu[config].append(caller_cpu + shard_cpu)
            kept[config] = engine
            print(f"round {r + 1} build {config}: {seconds:.1f} s ({len(data['texts']) / seconds:.0f} chunks/s), "
                  f"CPU {caller_cpu:.1f} s here + {shard_cpu:.1f} s in shards", flush=True)
        loads.append(os.getloadavg()[0])
    reference = kept["engine-1t"].query(data["queries"], data["qtexts"], TOP_K, EF)
    for config in CONFIGS:  # a sanity check beside the speed: how often the top 10 agree
        same = sum(a == b for a, b in zip(reference, kept[config].query(data["queries"], data["qtexts"], TOP_K, EF)))
        print(f"{config}: same fused top {TOP_K} as engine-1t for {same} of {QUERIES} queries")
    for r in Rounds(args.query_rounds):
        order = Rounds.turns(CONFIGS, r, rotate=True)
        for config in order:
            s, b, c = query_rates(kept[config], data)
            single[config].append(s)
            batched[config].append(b)
            cpu[config].append(c)
            print(f"round {r + 1} queries {config}: {s:.0f}/s one per call ({c:.2f} ms CPU here per query), "
                  f"{b:.0f}/s in batches of {QUERY_BATCH}", flush=True)
        loads.append(os.getloadavg()[0])
    for engine in kept.values():
        close(engine)
    ray.shutdown()
    shutil.rmtree(folder, ignore_errors=True)

    result = {
        "commit": commit, "dirty": dirty, "date": time.strftime("%Y-%m-%d %H:%M"), "cores": os.cpu_count(),
        "chunks": len(data["texts"]), "edges": int(len(data["src"])), "queries": QUERIES,
        "load_average_1min": loads,
        "build_chunks_per_s": {c: summary([len(data["texts"]) / s for s in builds[c]]) for c in CONFIGS},
        "build_cpu_seconds": {c: summary(build_cpu[c]) for c in CONFIGS},
        "query_per_s_single": {c: summary(single[c]) for c in CONFIGS},
        "query_per_s_batch": {c: summary(batched[c]) for c in CONFIGS},
        "caller_cpu_ms_per_query": {c: summary(cpu[c]) for c in CONFIGS},
        "shard_memory_bytes_last_build": memory,
        "empty_shard_rss_bytes": summary([float(x) for x in empty_rss]),
    }
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=2))
    print(f"\nwritten {args.out}")
    for name in ("build_chunks_per_s", "build_cpu_seconds", "query_per_s_single", "query_per_s_batch", "caller_cpu_ms_per_query"):
        print(name)
        for c in CONFIGS:
            s = result[name][c]
            print(f"  {c:10s} median {s['median']:8.2f}  min {s['min']:8.2f}  max {s['max']:8.2f}")
    print(f"  an empty shard process: {statistics.median(empty_rss) / 1e6:.0f} MB resident (median)")
    for config, per_shard in memory.items():
        print(f"  {config}: {sum(per_shard) / len(data['texts']):.0f} resident bytes per chunk over its shards")


if __name__ == "__main__":
    main()
