"""Two threads: batch calls of morvalen.Engine against hnswlib's and faiss's own batched calls.

Run on two cores (`make bench` runs it under `taskset -c 0,1`); every figure here is elapsed
time, since CPU time adds the threads up. M = 16, ef_construction = 200, as vector_bench.py.

- Parallel build: `morvalen.Engine(graph="diverse", build="parallel", threads=t).add(base)` for
  t = 1 and 2, and hnswlib's `add_items(num_threads=t)` beside it, ROUNDS rounds taking turns.
  Each round saves both of our engines and compares the files' SHA-256: the graph must not
  depend on the thread count.
- Batch search: the query set (the first 2,000 queries, as vector_bench.py) in one call, k = 10, over a sweep of ef, with 1 and 2
  threads: ours `Engine.search(queries, k, ef)` (threads fixed when the engine is made, so two
  engines over the same graph: the last round's 1- and 2-thread builds, both as `add` left
  them), hnswlib `knn_query(queries, k, num_threads=t)` and faiss `search` after
  `omp_set_num_threads(t)`. hnswlib searches the graph it built here with two threads, faiss a
  graph built with two threads (its build is not timed).
  A measurement repeats the call enough times to take about half a second; ROUNDS rounds, and
  in each, at each ef, every library and thread count in turn.
- Memory reads: how fast 1 and 2 threads read arrays far larger than the caches, measured
  just before the batch search, as the machine's ceiling for work limited by memory reads.

Usage: threads_bench.py DATASET [--efs ...] [--base N] [--queries N]
"""

from __future__ import annotations

import argparse
import hashlib
import math
import shutil

import numpy as np

from common import CACHE, ROUNDS, WORK, Rounds, log, now, save_result, spread, timed, versions
from vector_bench import EF_CONSTRUCTION, K, M, recall_at_10

DEFAULT_EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256]
TARGET_SECONDS = 0.5  # a batch measurement repeats its call to last about this long


def sha256(path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def memory_read_bandwidth(seconds: float = 1.5) -> dict:
    """Bytes per second read from memory by 1 and by 2 threads, ROUNDS rounds taking turns.

    Each thread sums its own 1 GiB array of int64 (numpy releases the interpreter lock for
    the sum), far larger than the caches: the machine's ceiling for work limited by memory
    reads, beside which the two-thread search figures can be read.
    """
    import threading

    arrays = [np.arange(1 << 27, dtype=np.int64) for _ in range(2)]

    def read(a: np.ndarray, out: list, i: int) -> None:
        a.sum()
        t0, done = now(), 0
        while now() - t0 < seconds:
            a.sum()
            done += 1
        out[i] = done * a.nbytes / (now() - t0)

    one, two = [], []
    for _ in Rounds():
        out = [0.0, 0.0]
        read(arrays[0], out, 0)
        one.append(out[0] / 1e9)
        out = [0.0, 0.0]
        threads = [threading.Thread(target=read, args=(arrays[i], out, i)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        two.append(sum(out) / 1e9)
    return {"gb_per_s_1": spread(one), "gb_per_s_2": spread(two)}


def build_ours(base: np.ndarray, threads: int):
    import morvalen

    e = morvalen.Engine(base.shape[1], M, EF_CONSTRUCTION, graph="diverse", threads=threads, build="parallel")
    e.add(base)
    return e


def build_hnswlib(base: np.ndarray, threads: int):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    return index


def run(dataset: str, efs: list[int], n_base: int | None, n_queries: int | None) -> dict:
    import faiss

    data = np.load(CACHE / f"{dataset}.npz")
    base, queries, gt, gt_sim = data["base"], data["queries"], data["gt"], data["gt_sim"]
    if n_queries:
        queries, gt, gt_sim = queries[:n_queries], gt[:n_queries], gt_sim[:n_queries]
    if n_base:  # a quick check on part of the data
        from prepare_data import exact_neighbours

        base = base[:n_base]
        gt, gt_sim = exact_neighbours(base, queries, K)
    n, dim = base.shape
    log(f"{dataset}: {n} vectors, {len(queries)} queries, {ROUNDS} rounds, two threads")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True, exist_ok=True)

    # ---- builds
    builds = Rounds()
    hashes: list[dict] = []
    ours: dict = {1: None, 2: None}  # the last round's builds search below, each with its threads
    hn = None
    for r in builds:
        digests = {}
        for lib, t in builds.turns([("morvalen", 1), ("hnswlib", 1), ("morvalen", 2), ("hnswlib", 2)], r):
            if lib == "morvalen":
                ours[t] = None
                index = builds.time((lib, t), lambda: build_ours(base, t))
                path = WORK / f"threads-{t}.snap"
                index.save(path)
                digests[t] = sha256(path)
                path.unlink()
                ours[t] = index
            else:  # the 2-thread build is the one searched below
                if t == 2:
                    hn = None
                index = builds.time((lib, t), lambda: build_hnswlib(base, t))
                if t == 2:
                    hn = index
                index = None
            wall, cpu = builds.last((lib, t))
            log(f"round {r + 1}: {lib} build with {t} thread(s): {wall:.1f} s ({cpu:.1f} CPU s)")
        hashes.append(digests)
        log(f"round {r + 1}: snapshot of 1 thread {'==' if digests[1] == digests[2] else '!='} snapshot of 2 threads")

    # ---- the searchers: ours with 1 and 2 threads, each the engine its build left (the same
    # graph: the snapshot bytes are compared above), hnswlib, faiss
    engines = ours
    faiss.omp_set_num_threads(2)
    fx = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_INNER_PRODUCT)
    fx.hnsw.efConstruction = EF_CONSTRUCTION
    fx.add(base)
    log("faiss built with 2 threads (not timed)")

    def search(lib: str, t: int, ef: int) -> np.ndarray:
        if lib == "morvalen":
            return engines[t].search(queries, K, ef)[0]
        if lib == "hnswlib":
            hn.set_ef(ef)
            return hn.knn_query(queries, k=K, num_threads=t)[0]
        faiss.omp_set_num_threads(t)
        fx.hnsw.efSearch = ef
        return fx.search(queries, K)[1]

    memory = memory_read_bandwidth()
    log(f"memory reads: 1 thread {memory['gb_per_s_1']['median']:.1f} GB/s, "
        f"2 threads {memory['gb_per_s_2']['median']:.1f} GB/s")

    libs = ("morvalen", "hnswlib", "faiss")
    reps, recall, same = {}, {}, {}
    for lib in libs:  # warm up, fix the repetitions per (library, ef), take the answers
        for ef in efs:
            ids1, wall, _ = timed(lambda: search(lib, 1, ef))
            reps[(lib, ef)] = max(1, math.ceil(TARGET_SECONDS / max(wall, 1e-6)))
            ids2 = search(lib, 2, ef)
            same[(lib, ef)] = bool(np.array_equal(ids1, ids2))
            recall[(lib, ef)] = recall_at_10(ids2.tolist(), base, queries, gt, gt_sim)
    sweep = Rounds()
    for r in sweep:
        for ef in efs:
            for lib, t in sweep.turns([(lib, t) for lib in libs for t in (1, 2)], r):
                k = reps[(lib, ef)]
                sweep.time((lib, t, ef), lambda: [search(lib, t, ef) for _ in range(k)])
        log(f"round {r + 1}: batch sweep done")

    out: dict = {"dataset": dataset, "n": n, "dim": dim, "queries": len(queries), "M": M, "k": K,
                 "ef_construction": EF_CONSTRUCTION, "efs": efs, "partial_base": bool(n_base)}
    out["build"] = {f"{lib}-{t}": {"wall_s": spread(builds.wall[(lib, t)]), "cpu_s": spread(builds.cpu[(lib, t)])}
                    for lib in ("morvalen", "hnswlib") for t in (1, 2)}
    out["snapshots_identical"] = [h[1] == h[2] for h in hashes]
    out["snapshot_same_every_round"] = len({h[1] for h in hashes}) == 1
    out["memory_read"] = memory
    out["batch"] = {}
    for lib in libs:
        rows = []
        for ef in efs:
            row = {"ef": ef, "recall": recall[(lib, ef)], "same_for_1_and_2_threads": same[(lib, ef)],
                   "repeats": reps[(lib, ef)]}
            for t in (1, 2):
                per_pass = [wall / reps[(lib, ef)] for wall in sweep.wall[(lib, t, ef)]]
                row[f"qps_{t}"] = spread([len(queries) / s for s in per_pass])
            rows.append(row)
            log(f"{lib} ef {ef:4d}: recall {row['recall']:.4f}  1 thread {row['qps_1']['median']:9.0f} q/s, "
                f"2 threads {row['qps_2']['median']:9.0f} q/s")
        out["batch"][lib] = rows
    shutil.rmtree(WORK, ignore_errors=True)
    out["versions"] = versions("hnswlib", "faiss-cpu", "numpy", "morvalen-py")
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", choices=["fashion-mnist", "wordnet"])
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--base", type=int, default=None, help="index only the first N vectors (quick checks)")
    ap.add_argument("--queries", type=int, default=2000, help="use only the first N queries")
    a = ap.parse_args()
    save_result(f"threads-{a.dataset}", run(a.dataset, [int(x) for x in a.efs.split(",")], a.base, a.queries))
