"""Throughput of the sharded engine with 1 and 2 shards beside the in-process engine.

Data (--data):
  pydocs     the Python documentation knowledge base of examples/demo.py (its chunks, MiniLM
             embeddings from the demo's cache under .cache/pydocs, its cross-reference graph);
  synthetic  the same shape without the demo's cache: 17,079 chunks of dimension 384 around
             300 centres, texts of about 80 words (half from a Zipf vocabulary of 20,000
             words, half from 200 words of the chunk's centre), 35,814 random typed edges.
Queries: 256 chunks picked at random, each asked as a fused query whose vector is the chunk's
embedding plus Gaussian noise (renormalised) and whose text is the first eight words of the
chunk; top_k 10, ef 50.

Configurations, each measured in every round, in a rotating order so that a change in the
load of the (shared) machine falls on all of them alike:
  engine       morvalen.Engine, 1 thread, sequential build (the graph each shard builds)
  sharded-1    ShardedEngine, 1 shard actor of 1 thread
  sharded-2    ShardedEngine, 2 shard actors of 1 thread each
Build: add in batches of 2,000 rows, then every edge in one call (for the sharded engine:
Ray transfer, routing and a synced log record per shard and call included; actor start and
save excluded).

Queries, per round and configuration: one query per call from one caller thread (and the
caller's CPU per query: for the sharded engine the coordinator's, for the engine its whole
work); one query per call from --callers threads at once; batches of 64 rows per call. The
ratio of each sharded configuration to the engine is taken per round (both measured in the
same round), and reported as the median and range of those ratios.

What a Ray call costs, each round: an empty call to a shard actor and back, one after
another (elapsed and caller CPU per call), and the same call through a compiled graph; and
the shards' part of a query alone (each query's one-row request to every shard and the
answers), as plain calls and through a compiled graph.

Usage: distributed_bench.py [--data pydocs|synthetic] [--rounds R] [--query-rounds Q]
       [--callers C] [--out FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import ray

import morvalen
from morvalen.distributed import ShardedEngine

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "bench"))

from common import Rounds  # noqa: E402

DIM = 384
BATCH = 2000
QUERIES = 256
QUERY_BATCH = 64
TOP_K = 10
EF = 50
PINGS = 500
CONFIGS = ("engine", "sharded-1", "sharded-2")


def pydocs_data() -> tuple[np.ndarray, list[str], list[str], np.ndarray, np.ndarray, list]:
    from pydocs import corpus, edges
    from pydocs.embedder import MiniLMEncoder
    from pydocs.kb import CACHE, SECTIONS, SOURCES, embed_cached

    chunks = corpus.load_corpus(SOURCES, SECTIONS)
    graph = edges.build_graph(chunks)
    vectors = embed_cached(MiniLMEncoder(), [c.text for c in chunks], CACHE, lambda _: None)
    meta = [json.dumps(c.metadata(), ensure_ascii=False) for c in chunks]
    src = np.array([s for s, _, _ in graph.edges], dtype=np.uint32)
    dst = np.array([t for _, t, _ in graph.edges], dtype=np.uint32)
    kinds = [getattr(morvalen.EdgeType, k) for _, _, k in graph.edges]
    return vectors, [c.text for c in chunks], meta, src, dst, kinds


def synthetic_data(n: int = 17_079, edges: int = 35_814) -> tuple[np.ndarray, list[str], list[str], np.ndarray, np.ndarray, list]:
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((300, DIM)).astype(np.float32)
    label = rng.integers(0, 300, n)
    vectors = centres[label] + 0.8 * rng.standard_normal((n, DIM)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words = sorted({"".join(rng.choice(letters, int(rng.integers(3, 10)))) for _ in range(21_000)})[:20_000]
    words = np.array(words)[rng.permutation(20_000)]
    zipf = 1.0 / np.arange(1, 20_001) ** 1.07
    zipf /= zipf.sum()
    topics = rng.integers(0, 20_000, (300, 200))
    lengths = np.maximum(5, rng.poisson(80, n))
    common = rng.choice(20_000, int(lengths.sum()), p=zipf)
    own = rng.integers(0, 200, int(lengths.sum()))
    mix = rng.random(int(lengths.sum())) < 0.5
    texts, at = [], 0
    for i, length in enumerate(lengths.tolist()):
        picks = np.where(mix[at:at + length], common[at:at + length], topics[label[i], own[at:at + length]])
        texts.append(" ".join(words[picks].tolist()))
        at += length
    meta = [json.dumps({"chunk": i, "topic": int(label[i])}) for i in range(n)]
    src = rng.integers(0, n, edges).astype(np.uint32)
    dst = rng.integers(0, n, edges).astype(np.uint32)
    kinds = [list(morvalen.EdgeType.__members__.values())[k] for k in rng.integers(0, 3, edges).tolist()]
    return vectors.astype(np.float32), texts, meta, src, dst, kinds


def load_data(source: str) -> dict:
    vectors, texts, meta, src, dst, kinds = pydocs_data() if source == "pydocs" else synthetic_data()
    rng = np.random.default_rng(2026)
    picked = rng.choice(len(texts), QUERIES, replace=False)
    q = vectors[picked] + rng.normal(0, 0.05, (QUERIES, DIM)).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    qtexts = [" ".join(texts[i].split()[:8]) for i in picked]
    return {"vectors": vectors, "texts": texts, "meta": meta, "src": src, "dst": dst, "kinds": kinds,
            "queries": q.astype(np.float32), "qtexts": qtexts}


def make(config: str, folder: Path, concurrency: int):
    if config == "engine":
        return morvalen.Engine(DIM, threads=1)
    shards = int(config.split("-")[1])
    se = ShardedEngine(DIM, shards=shards, threads=1, path=folder / config, concurrency=concurrency)
    se.status()  # actors up before the clock starts
    return se


def build(engine, data: dict) -> float:
    start = time.perf_counter()
    n = len(data["texts"])
    for lo in range(0, n, BATCH):
        engine.add(data["vectors"][lo:lo + BATCH], data["texts"][lo:lo + BATCH], data["meta"][lo:lo + BATCH])
    engine.add_edges(data["src"], data["dst"], data["kinds"])
    return time.perf_counter() - start


def one_per_call(engine, data: dict) -> tuple[float, float]:
    """Queries per second one per call from this thread, and this process's CPU
    milliseconds per query."""
    q, t = data["queries"], data["qtexts"]
    start, cpu = time.perf_counter(), time.process_time()
    for i in range(QUERIES):
        engine.query(q[i:i + 1], t[i:i + 1], TOP_K, EF)
    return QUERIES / (time.perf_counter() - start), (time.process_time() - cpu) * 1e3 / QUERIES


def concurrent_callers(engine, data: dict, callers: int) -> float:
    """Queries per second one per call, from `callers` threads at once (query i from
    thread i mod callers)."""
    q, t = data["queries"], data["qtexts"]

    def run(first: int) -> None:
        for i in range(first, QUERIES, callers):
            engine.query(q[i:i + 1], t[i:i + 1], TOP_K, EF)

    threads = [threading.Thread(target=run, args=(c,)) for c in range(callers)]
    start = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return QUERIES / (time.perf_counter() - start)


def batched(engine, data: dict) -> float:
    q, t = data["queries"], data["qtexts"]
    start = time.perf_counter()
    for lo in range(0, QUERIES, QUERY_BATCH):
        engine.query(q[lo:lo + QUERY_BATCH], t[lo:lo + QUERY_BATCH], TOP_K, EF)
    return QUERIES / (time.perf_counter() - start)


def time_calls(out: dict, key: str, send, inputs: list) -> None:
    """Sends every input once after one untimed call, and records the microseconds per call
    (elapsed and this process's CPU) as out[key + "_us"] and out[key + "_cpu_us"]."""
    send(inputs[0])
    start, cpu = time.perf_counter(), time.process_time()
    for x in inputs:
        send(x)
    out[f"{key}_us"] = (time.perf_counter() - start) * 1e6 / len(inputs)
    out[f"{key}_cpu_us"] = (time.process_time() - cpu) * 1e6 / len(inputs)


def time_compiled(out: dict, graph, inputs: list) -> None:
    """time_calls through the compiled graph that graph(InputNode) describes, under the key
    "compiled"; what this Ray version refuses is recorded as out["compiled_error"]."""
    try:
        from ray.dag import InputNode

        with InputNode() as inp:
            compiled = graph(inp).experimental_compile()
        try:
            time_calls(out, "compiled", lambda x: ray.get(compiled.execute(x)), inputs)
        finally:
            compiled.teardown()
    except Exception as exc:  # noqa: BLE001 - recorded: what this Ray version allowed
        out["compiled_error"] = f"{type(exc).__name__}: {exc}"[:300]


def ray_call_cost(actor) -> dict:
    """Microseconds per empty call to the actor and back (elapsed and caller CPU), as a
    method call and through a compiled graph."""
    out: dict = {}
    pings = [None] * PINGS
    time_calls(out, "call", lambda _: ray.get(actor.ping.remote()), pings)
    time_compiled(out, lambda inp: actor.ping.bind(inp), pings)
    return out


def answer_round_cost(se: ShardedEngine, data: dict) -> dict:
    """Microseconds per query (elapsed and caller CPU) of the shards' part of a query alone:
    the one-row request of each query sent to every shard and its answers fetched, as plain
    actor calls and through a compiled graph of the same calls."""
    q, t = data["queries"], data["qtexts"]
    requests = [pickle.dumps((q[i:i + 1], 2 * TOP_K, EF, t[i:i + 1], se._text_stats(t[i:i + 1]), None, "auto", True),
                             protocol=pickle.HIGHEST_PROTOCOL)
                for i in range(QUERIES)]
    out: dict = {}
    time_calls(out, "call", lambda r: ray.get([a.answer.remote(r) for a in se.actors]), requests)

    def every_shard(inp):
        from ray.dag import MultiOutputNode

        return MultiOutputNode([a.answer.bind(inp) for a in se.actors])

    time_compiled(out, every_shard, requests)
    return out


def resident(engine: ShardedEngine) -> list[int]:
    """Each shard process's resident memory, free heap handed back first."""
    return ray.get([a.resident_bytes.remote() for a in engine.actors])


def summary(values: list[float]) -> dict:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", choices=("pydocs", "synthetic"), default="pydocs")
    parser.add_argument("--rounds", type=int, default=1, help="builds of each configuration")
    parser.add_argument("--query-rounds", type=int, default=5, help="query passes of each configuration")
    parser.add_argument("--callers", type=int, default=4, help="caller threads of the concurrent measurement")
    parser.add_argument("--concurrency", type=int, default=4, help="calls each shard serves at once")
    parser.add_argument("--out", type=Path, default=ROOT / ".cache" / "bench" / "distributed.json")
    args = parser.parse_args()

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True, text=True).stdout.strip()
    dirty = bool(subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                                capture_output=True, text=True).stdout.strip())
    data = load_data(args.data)
    print(f"{args.data}: {len(data['texts'])} chunks, {len(data['src'])} edges, {QUERIES} queries; commit {commit}"
          f"{' (uncommitted changes)' if dirty else ''}; load average {os.getloadavg()}", flush=True)
    os.environ.setdefault("RAY_worker_niceness", "0")  # shard actors at the caller's priority, not 15
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, logging_level="error")
    folder = Path(tempfile.mkdtemp(prefix="distributed-bench-"))
    builds: dict[str, list[float]] = {c: [] for c in CONFIGS}
    build_cpu: dict[str, list[float]] = {c: [] for c in CONFIGS}
    single = {c: [] for c in CONFIGS}
    cpu_ms = {c: [] for c in CONFIGS}
    callers = {c: [] for c in CONFIGS}
    batch = {c: [] for c in CONFIGS}
    calls: list[dict] = []
    memory: dict[str, list[int]] = {}
    empty_rss: list[int] = []
    loads = [os.getloadavg()[0]]
    kept: dict[str, object] = {}
    for r in Rounds(args.rounds):
        for config in Rounds.turns(CONFIGS, r, rotate=True):
            if config in kept:
                old = kept.pop(config)
                if isinstance(old, ShardedEngine):
                    old.close()
            shutil.rmtree(folder / config, ignore_errors=True)
            engine = make(config, folder, args.concurrency)
            sharded = isinstance(engine, ShardedEngine)
            before = engine.status() if sharded else []
            empty = resident(engine) if sharded else []
            cpu_start = time.process_time()
            seconds = build(engine, data)
            caller_cpu = time.process_time() - cpu_start
            shard_cpu = sum(a["cpu_seconds"] - b["cpu_seconds"] for a, b in zip(engine.status(), before)) if sharded else 0.0
            builds[config].append(seconds)
            build_cpu[config].append(caller_cpu + shard_cpu)
            if sharded:  # memory the chunks added to each shard process
                empty_rss.extend(empty)
                memory[config] = [a - b for a, b in zip(resident(engine), empty)]
            kept[config] = engine
            print(f"round {r + 1} build {config}: {seconds:.1f} s ({len(data['texts']) / seconds:.0f} chunks/s), "
                  f"CPU {caller_cpu:.1f} s here + {shard_cpu:.1f} s in shards", flush=True)
        loads.append(os.getloadavg()[0])
    reference = kept["engine"].query(data["queries"], data["qtexts"], TOP_K, EF)
    same = {}
    for config in CONFIGS:  # a sanity check beside the speed: how often the top 10 agree
        same[config] = sum(a == b for a, b in zip(reference, kept[config].query(data["queries"], data["qtexts"], TOP_K, EF)))
        print(f"{config}: same fused top {TOP_K} as the engine for {same[config]} of {QUERIES} queries", flush=True)
    keyword_ref = kept["engine"].search_text(data["qtexts"], 2 * TOP_K)
    same_keyword = {}
    for config in CONFIGS:  # keyword lists are exact whatever the vector search does
        ids, scores = kept[config].search_text(data["qtexts"], 2 * TOP_K)
        same_keyword[config] = int(sum(np.array_equal(a, b) and np.array_equal(c.view(np.uint32), d.view(np.uint32))
                                       for a, b, c, d in zip(ids, keyword_ref[0], scores, keyword_ref[1])))
        print(f"{config}: same keyword top {2 * TOP_K} (ids and score bits) as the engine for "
              f"{same_keyword[config]} of {QUERIES} queries", flush=True)
    for r in Rounds(args.query_rounds):
        for config in Rounds.turns(CONFIGS, r, rotate=True):
            e = kept[config]
            s, c = one_per_call(e, data)
            m = concurrent_callers(e, data, args.callers)
            b = batched(e, data)
            single[config].append(s)
            cpu_ms[config].append(c)
            callers[config].append(m)
            batch[config].append(b)
            print(f"round {r + 1} {config}: {s:.0f}/s one per call ({c:.2f} ms CPU here per query), "
                  f"{m:.0f}/s from {args.callers} callers, {b:.0f}/s in batches of {QUERY_BATCH}", flush=True)
        cost = ray_call_cost(kept["sharded-1"].actors[0])
        for config in CONFIGS[1:]:
            cost.update({f"{config} answer {k}": v for k, v in answer_round_cost(kept[config], data).items()})
        calls.append(cost)
        print(f"round {r + 1} Ray calls: {cost}", flush=True)
        loads.append(os.getloadavg()[0])
    for engine in kept.values():
        if isinstance(engine, ShardedEngine):
            engine.close()
    ray.shutdown()
    shutil.rmtree(folder, ignore_errors=True)

    def ratios(measure: dict[str, list[float]], config: str) -> dict:
        return summary([a / b for a, b in zip(measure[config], measure["engine"])])

    result = {
        "commit": commit, "dirty": dirty, "date": time.strftime("%Y-%m-%d %H:%M", time.gmtime()), "cores": os.cpu_count(),
        "data": args.data, "chunks": len(data["texts"]), "edges": int(len(data["src"])), "queries": QUERIES,
        "callers": args.callers, "shard_concurrency": args.concurrency,
        "load_average_1min": loads,
        "same_top10_as_engine": same,
        "same_keyword_top20_as_engine": same_keyword,
        "build_chunks_per_s": {c: summary([len(data["texts"]) / s for s in builds[c]]) for c in CONFIGS},
        "build_cpu_seconds": {c: summary(build_cpu[c]) for c in CONFIGS},
        "query_per_s_single": {c: summary(single[c]) for c in CONFIGS},
        "caller_cpu_ms_per_query": {c: summary(cpu_ms[c]) for c in CONFIGS},
        "query_per_s_callers": {c: summary(callers[c]) for c in CONFIGS},
        "query_per_s_batch": {c: summary(batch[c]) for c in CONFIGS},
        "ratio_to_engine": {
            name: {c: ratios(measure, c) for c in CONFIGS[1:]}
            for name, measure in (("single", single), ("callers", callers), ("batch", batch))},
        "ray_call": {key: summary([c[key] for c in calls]) for key in calls[0] if not key.endswith("error")},
        "ray_call_errors": sorted({c[k] for c in calls for k in c if k.endswith("error")}),
        "shard_memory_bytes_last_build": memory,
        "empty_shard_rss_bytes": summary([float(x) for x in empty_rss]),
    }
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=2))
    print(f"\nwritten {args.out}")
    for name in ("query_per_s_single", "caller_cpu_ms_per_query", "query_per_s_callers", "query_per_s_batch"):
        print(name)
        for c in CONFIGS:
            s = result[name][c]
            print(f"  {c:10s} median {s['median']:8.2f}  min {s['min']:8.2f}  max {s['max']:8.2f}")
    for name, per_config in result["ratio_to_engine"].items():
        for c, s in per_config.items():
            print(f"ratio {name:8s} {c:10s} median {s['median']:.3f} ({s['min']:.3f}-{s['max']:.3f})")
    print("ray call", {k: round(v["median"], 1) for k, v in result["ray_call"].items()}, result["ray_call_errors"])
    print(f"an empty shard process: {statistics.median(empty_rss) / 1e6:.0f} MB resident (median)")
    for config, per_shard in memory.items():
        print(f"{config}: {sum(per_shard) / len(data['texts']):.0f} resident bytes per chunk over its shards")


if __name__ == "__main__":
    main()
