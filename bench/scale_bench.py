"""Vector search as the index grows: 100,000 to 1,000,000 elements, and both real data sets at
full size, against hnswlib and faiss (HNSW flat, and HNSW over its 8-bit scalar quantizer).

Data:
- synthetic-N: N elements of dimension 384 from a seeded Gaussian mixture of 1,000 clusters
  (unit-length centres; each cluster's spread is axis-aligned with a decaying spectrum over a
  permutation of the axes of its own, so the data has a lower intrinsic dimension than 384 as
  embeddings do), every row normalised. The rows are made in blocks of 100,000 from seeds of
  their own, so a smaller set is the start of a larger one; queries come from the same mixture
  with another seed. Synthetic: it shows how the cost grows with the size, not the speed on any
  real embedding.
- fashion-mnist, wordnet: the sets bench/prepare_data.py prepares, at full size.
Ground truth: exact inner products with NumPy, in blocks of queries and of base rows.

Libraries, all on inner product of unit vectors, M 16, ef_construction 200:
- morvalen-float: `morvalen.Engine(dim, 16, 200, graph="diverse", threads=1)`, one `add`.
- morvalen-sq8: the same graph searched with `traversal="sq8"`: it is the float engine's
  snapshot loaded with `Engine.load(path, traversal="sq8")` (the option changes the search,
  not the graph, so one build serves both; its build time is the float row's, and its load
  time includes deriving the codes). Skipped, with a note, where the package does not accept
  `traversal`.
- hnswlib (`space="ip"`), faiss IndexHNSWFlat and IndexHNSWSQ (QT_8bit, trained on the base
  rows; training is part of its build time), METRIC_INNER_PRODUCT.

Every round, the libraries take turns at each step, and the order rotates from round to round
(round r starts with the r-th library):
- build with one thread (the index searched below) and with two threads (timed, then
  dropped): ours with `threads=2, build="parallel"` (grouped insertion, the build that uses
  threads), hnswlib `add_items(num_threads=2)`, faiss under `omp_set_num_threads(2)`;
- one query per call, one thread, over the ef sweep (per CPU second and per elapsed second);
  the q/s at recall 0.95 and 0.99 is interpolated on each round's own sweep;
- one-query latency, each query timed alone, at the smallest ef of the sweep reaching recall
  0.95 (p50 and p99 per round);
- batches of 1, 16, 256 and 2,000 queries per call at that ef with one and two threads: ours
  `Engine.search(rows, k, ef)` on engines loaded with `threads=1` and `threads=2`, hnswlib
  `knn_query(rows, k, num_threads=t)`, faiss `search` under `omp_set_num_threads(t)`;
- snapshot save and load (a RAM file system, so load reads from the page cache), load GB/s
  of the file;
- memory per element: the growth of a fresh process's resident set (after importing every
  library, a collection and malloc_trim) across loading the saved index, divided by the
  element count: the index as it sits in memory, without what the build or this process
  left behind.

Writes .cache/bench/results/scale-vector.json (scale-vector-quick.json with --quick), one
entry per data set with every round's figures; bench/scale_report.py turns it into
docs/scaling-vector.md.

Usage: scale_bench.py [--sizes 100000,300000,1000000] [--real fashion-mnist,wordnet]
                      [--libs ...] [--rounds N] [--queries N] [--efs ...] [--batches 1,16,256,2000]
                      [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np

from common import (CACHE, WORK, Rounds, at_recall, file_size, log, now, rss_bytes, save_result, spread,
                    versions)
from vector_bench import recall_at_10

M, EF_CONSTRUCTION, K = 16, 200, 10
DIM = 384
CLUSTERS = 1000
BLOCK = 100_000  # synthetic rows made per seed
SEED = 31
DEFAULT_SIZES = [100_000, 300_000, 1_000_000]
DEFAULT_REAL = ["fashion-mnist", "wordnet"]
LIBRARIES = ["morvalen-float", "morvalen-sq8", "hnswlib", "faiss-hnsw", "faiss-hnsw-sq8"]
DEFAULT_EFS = [10, 15, 20, 30, 40, 60, 80, 120, 160, 240, 320, 480, 640]
DEFAULT_BATCHES = [1, 16, 256, 2000]
DEFAULT_QUERIES = 2000
LEVELS = (0.95, 0.99)
LATENCY_LEVEL = 0.95
WARM = 20  # untimed queries before a timed pass: the library before had the caches
QUICK = {"sizes": [3000, 6000], "real_base": 4000, "queries": 200, "rounds": 2,
         "efs": [10, 20, 40, 80, 160], "batches": [1, 16, 200]}


# ------------------------------------------------------------------------------ data

def unit_rows(x: np.ndarray) -> np.ndarray:
    return x / np.linalg.norm(x, axis=1, keepdims=True)


def mixture(dim: int = DIM, clusters: int = CLUSTERS, seed: int = SEED) -> tuple[np.ndarray, np.ndarray]:
    """The mixture's cluster centres and per-cluster standard deviations per axis."""
    rng = np.random.default_rng([seed, 0])
    centres = unit_rows(rng.standard_normal((clusters, dim))).astype(np.float32)
    spectrum = 1.0 / np.arange(1, dim + 1)  # variance of the i-th axis of a cluster, decaying
    spectrum *= 0.6 / spectrum.sum()  # the spread's expected squared length: 0.6 of a centre's
    scales = np.sqrt(np.stack([spectrum[rng.permutation(dim)] for _ in range(clusters)])).astype(np.float32)
    return centres, scales


def mixture_rows(count: int, stream: int, seed: int = SEED, dim: int = DIM) -> np.ndarray:
    """count unit rows of the mixture, made BLOCK at a time, block b from seed (seed, stream, b)."""
    centres, scales = mixture(dim, seed=seed)
    out = np.empty((count, dim), dtype=np.float32)
    for start in range(0, count, BLOCK):
        rng = np.random.default_rng([seed, stream, start // BLOCK])
        m = min(BLOCK, count - start)
        label = rng.integers(len(centres), size=m)
        rows = centres[label] + rng.standard_normal((m, dim), dtype=np.float32) * scales[label]
        out[start : start + m] = unit_rows(rows)
    return out


def exact_top(base: np.ndarray, queries: np.ndarray, k: int = K, q_block: int = 500,
              b_block: int = 100_000) -> tuple[np.ndarray, np.ndarray]:
    """Ids and inner products of each query's k best base rows, best first, in blocks of
    queries and of base rows so that memory stays bounded at any size."""
    ids = np.empty((len(queries), k), dtype=np.int64)
    sims = np.empty((len(queries), k), dtype=np.float32)
    for qs in range(0, len(queries), q_block):
        q = queries[qs : qs + q_block]
        best_s = np.full((len(q), 0), -np.inf, dtype=np.float32)
        best_i = np.empty((len(q), 0), dtype=np.int64)
        for bs in range(0, len(base), b_block):
            s = q @ base[bs : bs + b_block].T
            part = np.argpartition(-s, min(k, s.shape[1] - 1), axis=1)[:, :k]
            best_s = np.concatenate([best_s, np.take_along_axis(s, part, axis=1)], axis=1)
            best_i = np.concatenate([best_i, part + bs], axis=1)
            keep = np.argsort(-best_s, axis=1, kind="stable")[:, :k]
            best_s, best_i = np.take_along_axis(best_s, keep, axis=1), np.take_along_axis(best_i, keep, axis=1)
        ids[qs : qs + len(q)], sims[qs : qs + len(q)] = best_i, best_s
    return ids, sims


def dataset(name: str, n_queries: int, real_base: int | None) -> dict:
    """Base rows, queries and their exact neighbours of a synthetic size or a real set."""
    if name.startswith("synthetic-"):
        n = int(name.removeprefix("synthetic-"))
        base, queries = mixture_rows(n, stream=1), mixture_rows(n_queries, stream=2)
        kind = f"Gaussian mixture of {CLUSTERS:,} clusters, seed {SEED}"
    else:
        data = np.load(CACHE / f"{name}.npz")
        base, queries = data["base"], data["queries"][:n_queries]
        if real_base:  # a quick check on part of the set
            base = base[:real_base]
        kind = "real" if not real_base else f"real, first {real_base:,} rows"
    base, queries = np.ascontiguousarray(base, dtype=np.float32), np.ascontiguousarray(queries, dtype=np.float32)
    t0 = now()
    gt, gt_sim = exact_top(base, queries)
    log(f"{name}: {len(base):,} x {base.shape[1]}, {len(queries):,} queries ({kind}); exact neighbours in "
        f"{now() - t0:.1f} s")
    return {"name": name, "kind": kind, "base": base, "queries": queries, "gt": gt, "gt_sim": gt_sim}


# ------------------------------------------------------------------------------ libraries

def traversal_supported() -> bool:
    """Whether this morvalen accepts traversal="sq8" (the option the sq8 rows need)."""
    import morvalen

    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / "traversal-probe.snap"
    e = morvalen.Engine(4, graph="diverse", threads=1)
    e.add(np.eye(4, dtype=np.float32))
    e.save(path)
    try:
        morvalen.Engine.load(path, traversal="sq8", threads=1)
        return True
    except TypeError:
        return False
    finally:
        path.unlink(missing_ok=True)


class Morvalen:
    """morvalen.Engine, graph "diverse"; traversal "float" (the default) or "sq8"."""

    def __init__(self, dim: int, traversal: str) -> None:
        self.dim, self.traversal = dim, traversal
        self.name = f"morvalen-{traversal}"
        self.engines: dict[int, object] = {}

    def _options(self) -> dict:
        return {} if self.traversal == "float" else {"traversal": self.traversal}

    def build(self, base: np.ndarray, threads: int):
        import morvalen

        e = morvalen.Engine(self.dim, M, EF_CONSTRUCTION, graph="diverse", threads=threads,
                            build="parallel" if threads > 1 else "sequential", **self._options())
        e.add(base)
        return e

    def keep(self, index) -> None:
        self.engines = {1: index}

    def drop(self) -> None:
        self.engines = {}

    def load(self, path, threads: int = 1):
        import morvalen

        return morvalen.Engine.load(path, threads=threads, **self._options())

    def save(self, path) -> None:
        self.engines[1].save(path)

    def with_threads(self, threads: int, path) -> None:
        """An engine searching with `threads` threads over the same graph (loaded from path)."""
        if threads not in self.engines:
            self.engines[threads] = self.load(path, threads)

    def rows(self, queries: np.ndarray) -> list:
        return list(queries)

    def one(self, q, ef: int) -> list[int]:
        return self.engines[1].search(q, K, ef)[0][0].tolist()

    def batch(self, rows: np.ndarray, ef: int, threads: int) -> np.ndarray:
        return self.engines[threads].search(rows, K, ef)[0]


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def build(self, base: np.ndarray, threads: int):
        import hnswlib

        index = hnswlib.Index(space="ip", dim=self.dim)
        index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        index.add_items(base, np.arange(len(base)), num_threads=threads)
        return index

    def keep(self, index) -> None:
        self.index, self.n = index, index.get_current_count()

    def drop(self) -> None:
        self.index = None

    def load(self, path, threads: int = 1):
        import hnswlib

        index = hnswlib.Index(space="ip", dim=self.dim)
        index.load_index(str(path), max_elements=self.n)
        return index

    def save(self, path) -> None:
        self.index.save_index(str(path))

    def with_threads(self, threads: int, path) -> None:
        pass

    def rows(self, queries: np.ndarray) -> list:
        return [q.reshape(1, -1) for q in queries]

    def set_ef(self, ef: int) -> None:
        self.index.set_ef(ef)

    def one(self, q, ef: int) -> list[int]:
        return self.index.knn_query(q, k=K, num_threads=1)[0][0].tolist()

    def batch(self, rows: np.ndarray, ef: int, threads: int) -> np.ndarray:
        self.index.set_ef(ef)
        return self.index.knn_query(rows, k=K, num_threads=threads)[0]


class Faiss:
    """faiss HNSW over flat float vectors, or over its 8-bit scalar quantizer."""

    def __init__(self, dim: int, quantized: bool) -> None:
        self.dim, self.quantized = dim, quantized
        self.name = "faiss-hnsw-sq8" if quantized else "faiss-hnsw"

    def build(self, base: np.ndarray, threads: int):
        import faiss

        faiss.omp_set_num_threads(threads)
        if self.quantized:
            index = faiss.IndexHNSWSQ(self.dim, faiss.ScalarQuantizer.QT_8bit, M, faiss.METRIC_INNER_PRODUCT)
            index.train(base)
        else:
            index = faiss.IndexHNSWFlat(self.dim, M, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = EF_CONSTRUCTION
        index.add(base)
        faiss.omp_set_num_threads(1)
        return index

    def keep(self, index) -> None:
        self.index = index

    def drop(self) -> None:
        self.index = None

    def load(self, path, threads: int = 1):
        import faiss

        return faiss.read_index(str(path))

    def save(self, path) -> None:
        import faiss

        faiss.write_index(self.index, str(path))

    def with_threads(self, threads: int, path) -> None:
        pass

    def rows(self, queries: np.ndarray) -> list:
        return [np.ascontiguousarray(q.reshape(1, -1)) for q in queries]

    def set_ef(self, ef: int) -> None:
        self.index.hnsw.efSearch = ef

    def one(self, q, ef: int) -> list[int]:
        return self.index.search(q, K)[1][0].tolist()

    def batch(self, rows: np.ndarray, ef: int, threads: int) -> np.ndarray:
        import faiss

        faiss.omp_set_num_threads(threads)
        self.index.hnsw.efSearch = ef
        try:
            return self.index.search(rows, K)[1]
        finally:
            faiss.omp_set_num_threads(1)


def make(name: str, dim: int):
    return {"morvalen-float": lambda: Morvalen(dim, "float"), "morvalen-sq8": lambda: Morvalen(dim, "sq8"),
            "hnswlib": lambda: Hnswlib(dim), "faiss-hnsw": lambda: Faiss(dim, False),
            "faiss-hnsw-sq8": lambda: Faiss(dim, True)}[name]()


def search_pass(lib, qs: list, ef: int) -> list[list[int]]:
    """One query per call over qs at ef."""
    if hasattr(lib, "set_ef"):
        lib.set_ef(ef)
    one = lib.one
    return [one(q, ef) for q in qs]


def memory_per_element(name: str, dim: int, n: int, path) -> float:
    """Resident-set growth of a fresh process across loading the saved index, per element."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-of", name, str(path), str(dim), str(n)],
                         capture_output=True, text=True, check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return json.loads(out.stdout.strip().splitlines()[-1])["bytes"] / n


def measure_memory(name: str, path: str, dim: int, n: int) -> None:
    """The child of memory_per_element: prints the bytes its load added to the resident set."""
    import faiss, hnswlib, morvalen  # noqa: F401, E401  every library's code before the first reading

    lib = make(name, dim)
    lib.n = n
    before = rss_bytes()
    index = lib.load(path)
    print(json.dumps({"bytes": rss_bytes() - before}))
    del index


# ------------------------------------------------------------------------------ one data set

def run_dataset(data: dict, names: list[str], rounds: int, efs: list[int], batches: list[int]) -> dict:
    base, queries, gt, gt_sim = data["base"], data["queries"], data["gt"], data["gt_sim"]
    n, dim = base.shape
    libs = {name: make(name, dim) for name in names}
    qs = {name: lib.rows(queries) for name, lib in libs.items()}
    built = [name for name in names if name != "morvalen-sq8"]
    rec: dict = {name: {"build_s_1": [], "build_cpu_s_1": [], "build_s_2": [], "sweep_qps": {}, "sweep_cpu_qps": {},
                        "p50_ms": [], "p99_ms": [], "batch": {}, "save_s": [], "load_s": [], "mem": []}
                 for name in names}
    recall: dict = {}
    snap = WORK / f"{data['name']}-morvalen.snap"
    for r in Rounds(rounds):
        # ---- builds: one thread (kept) and two (timed, dropped), the libraries in turn
        for name in Rounds.turns(built, r, rotate=True):
            lib = libs[name]
            lib.drop()  # the previous round's index goes first
            for threads in (1, 2):
                t0, c0 = now(), time.process_time()
                index = lib.build(base, threads)
                wall, cpu = now() - t0, time.process_time() - c0
                rec[name][f"build_s_{threads}"].append(wall)
                if threads == 1:
                    rec[name]["build_cpu_s_1"].append(cpu)
                    lib.keep(index)
                index = None
                log(f"{data['name']} round {r + 1}: {name} built with {threads} thread(s) in {wall:.1f} s")
        if "morvalen-float" in libs:
            libs["morvalen-float"].save(snap)
            if "morvalen-sq8" in libs:
                libs["morvalen-sq8"].keep(libs["morvalen-sq8"].load(snap))

        # ---- one query per call over the ef sweep, at each ef the libraries in turn
        for name in names:
            search_pass(libs[name], qs[name][:100], efs[0])  # warm caches and code paths
        for ef in efs:
            for name in Rounds.turns(names, r, rotate=True):
                lib = libs[name]
                search_pass(lib, qs[name][-WARM:], ef)
                t0, c0 = now(), time.process_time()
                ids = search_pass(lib, qs[name], ef)
                wall, cpu = now() - t0, time.process_time() - c0
                rec[name]["sweep_qps"].setdefault(ef, []).append(len(queries) / wall)
                rec[name]["sweep_cpu_qps"].setdefault(ef, []).append(len(queries) / max(cpu, 1e-9))
                if (name, ef) not in recall:
                    recall[(name, ef)] = recall_at_10(ids, base, queries, gt, gt_sim)

        # ---- latency and batches at the first ef reaching LATENCY_LEVEL
        for name in Rounds.turns(names, r, rotate=True):
            lib = libs[name]
            ef = latency_ef(efs, [recall[(name, e)] for e in efs])
            if hasattr(lib, "set_ef"):
                lib.set_ef(ef)
            search_pass(lib, qs[name][-WARM:], ef)
            one, lat = lib.one, []
            for q in qs[name]:
                t0 = now()
                one(q, ef)
                lat.append(now() - t0)
            rec[name]["latency_ef"] = ef
            rec[name]["p50_ms"].append(float(np.percentile(lat, 50) * 1e3))
            rec[name]["p99_ms"].append(float(np.percentile(lat, 99) * 1e3))
        for threads in (1, 2):
            for size in batches:
                for name in Rounds.turns(names, r, rotate=True):
                    lib = libs[name]
                    lib.with_threads(threads, snap)
                    ef = rec[name]["latency_ef"]
                    blocks = [queries[s : s + size] for s in range(0, len(queries), size)]
                    lib.batch(blocks[0], ef, threads)
                    t0 = now()
                    for b in blocks:
                        lib.batch(b, ef, threads)
                    rec[name]["batch"].setdefault((size, threads), []).append(len(queries) / (now() - t0))
        for name in names:  # the extra engines of the batch sweep go before the memory readings
            if isinstance(libs[name], Morvalen):
                libs[name].engines = {1: libs[name].engines[1]}

        # ---- save, load and memory, the libraries in turn
        for name in Rounds.turns(names, r, rotate=True):
            lib = libs[name]
            path = WORK / f"{data['name']}-{name}.idx"
            t0 = now()
            lib.save(path)
            rec[name]["save_s"].append(now() - t0)
            rec[name]["file_bytes"] = file_size(path)
            t0 = now()
            loaded = lib.load(path)
            rec[name]["load_s"].append(now() - t0)
            if r == 0:
                rec[name]["same_after_load"] = same_answers(lib, loaded, qs[name][:100], rec[name]["latency_ef"])
            loaded = None
            rec[name]["mem"].append(memory_per_element(name, dim, n, path))
            path.unlink()
        log(f"{data['name']} round {r + 1} done")
    snap.unlink(missing_ok=True)
    return summarise(data, names, rec, recall, efs, batches)


def latency_ef(efs: list[int], recalls: list[float]) -> int:
    """The smallest ef of the sweep whose recall reaches LATENCY_LEVEL, else the largest."""
    return next((ef for ef, r in zip(efs, recalls) if r >= LATENCY_LEVEL), efs[-1])


def same_answers(lib, loaded, qs: list, ef: int) -> bool:
    """Whether an index loaded from the saved file answers as the one that wrote it."""
    before = search_pass(lib, qs, ef)
    keep = lib.index if hasattr(lib, "index") else lib.engines[1]
    lib.keep(loaded)
    after = search_pass(lib, qs, ef)
    lib.keep(keep)
    return before == after


def summarise(data: dict, names: list[str], rec: dict, recall: dict, efs: list[int], batches: list[int]) -> dict:
    n = len(data["base"])
    out: dict = {"n": n, "dim": int(data["base"].shape[1]), "queries": len(data["queries"]), "kind": data["kind"],
                 "libraries": {}}
    for name in names:
        x = rec[name]
        sweep = [{"ef": ef, "recall": recall[(name, ef)], "qps": spread(x["sweep_qps"][ef]),
                  "cpu_qps": spread(x["sweep_cpu_qps"][ef])} for ef in efs]
        lib: dict = {"sweep": sweep}
        for level in LEVELS:
            per_round = [at_recall([(p["ef"], p["recall"], p["cpu_qps"]["rounds"][r]) for p in sweep], level)
                         for r in range(len(sweep[0]["cpu_qps"]["rounds"]))]
            kind = per_round[0][0]
            lib[f"cpu_qps_at_{level}"] = {"kind": kind, "detail": per_round[0][2],
                                          "rounds": None if kind == "below" else [v for _, v, _ in per_round]}
        if x["build_s_1"]:
            lib["build_s_1"], lib["build_cpu_s_1"] = spread(x["build_s_1"]), spread(x["build_cpu_s_1"])
            lib["build_s_2"] = spread(x["build_s_2"])
        else:
            lib["build"] = "the float engine's graph, loaded with this traversal"
        lib["latency"] = {"ef": x["latency_ef"], "recall": recall[(name, x["latency_ef"])],
                          "p50_ms": spread(x["p50_ms"]), "p99_ms": spread(x["p99_ms"])}
        lib["batch"] = [{"size": size, "threads": t, "ef": x["latency_ef"], "qps": spread(x["batch"][(size, t)])}
                        for t in (1, 2) for size in batches]
        lib["save_s"], lib["load_s"] = spread(x["save_s"]), spread(x["load_s"])
        lib["file_bytes"] = x["file_bytes"]
        lib["load_gb_per_s"] = spread([x["file_bytes"] / s / 1e9 for s in x["load_s"]])
        lib["mem_bytes_per_element"] = spread(x["mem"])
        lib["same_after_load"] = x["same_after_load"]
        out["libraries"][name] = lib
        q95 = lib["cpu_qps_at_0.95"]["rounds"]
        log(f"{data['name']} {name}: q/CPU s at 0.95 {np.median(q95) if q95 else float('nan'):.0f}, "
            f"build {lib.get('build_s_1', {}).get('median', float('nan')):.1f} s, "
            f"{lib['mem_bytes_per_element']['median']:.0f} B/element, load {lib['load_gb_per_s']['median']:.2f} GB/s")
    return out


# ------------------------------------------------------------------------------ main

def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default=",".join(map(str, DEFAULT_SIZES)), help="synthetic sizes ('' for none)")
    ap.add_argument("--real", default=",".join(DEFAULT_REAL), help="real data sets ('' for none)")
    ap.add_argument("--libs", default=",".join(LIBRARIES))
    ap.add_argument("--rounds", type=int, default=None, help="rounds (default BENCH_ROUNDS or 3)")
    ap.add_argument("--queries", type=int, default=DEFAULT_QUERIES)
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--batches", default=",".join(map(str, DEFAULT_BATCHES)))
    ap.add_argument("--quick", action="store_true", help="tiny synthetic sizes (replacing --sizes), part of each real set, few queries, efs and rounds")
    ap.add_argument("--memory-of", nargs=4, metavar=("LIB", "PATH", "DIM", "N"), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_of:
        name, path, dim, n = a.memory_of
        measure_memory(name, path, int(dim), int(n))
        return
    from common import ROUNDS

    rounds = a.rounds or ROUNDS
    sizes = [int(s) for s in a.sizes.split(",") if s]
    real = [s for s in a.real.split(",") if s]
    efs, batches, n_queries, real_base = [int(x) for x in a.efs.split(",")], [int(x) for x in a.batches.split(",")], \
        a.queries, None
    if a.quick:
        sizes, real_base, n_queries = QUICK["sizes"], QUICK["real_base"], QUICK["queries"]
        rounds, efs, batches = a.rounds or QUICK["rounds"], QUICK["efs"], QUICK["batches"]
    names = [x for x in a.libs.split(",") if x]
    unknown = set(names) - set(LIBRARIES)
    if unknown:
        ap.error(f"unknown libraries {sorted(unknown)}; choose from {LIBRARIES}")
    for r in [r for r in real if not (CACHE / f"{r}.npz").exists()]:
        log(f"{r}: {CACHE / (r + '.npz')} missing (bench/prepare_data.py {r}), skipped")
        real.remove(r)
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True, exist_ok=True)
    import faiss, hnswlib, morvalen  # noqa: F401, E401

    notes = []
    if "morvalen-sq8" in names and not traversal_supported():
        names.remove("morvalen-sq8")
        notes.append("morvalen-sq8 skipped: this morvalen does not accept traversal=\"sq8\"")
        log(notes[-1])
    if "morvalen-sq8" in names and "morvalen-float" not in names:
        ap.error("morvalen-sq8 searches the float engine's graph: name morvalen-float too")
    out: dict = {"M": M, "k": K, "ef_construction": EF_CONSTRUCTION, "efs": efs, "batches": batches,
                 "rounds_run": rounds, "levels": list(LEVELS), "latency_level": LATENCY_LEVEL, "quick": a.quick,
                 "libraries": names, "notes": notes,
                 "synthetic": {"clusters": CLUSTERS, "seed": SEED, "dim": DIM,
                               "spread": "per-axis variance 1/i over a permutation of the axes per cluster, "
                                         "squared length 0.6 of a centre's"},
                 "huge_pages": os.environ.get("MORVALEN_HUGE_PAGES", "on"), "datasets": {}}
    for name in [f"synthetic-{s}" for s in sizes] + real:
        data = dataset(name, n_queries, real_base if not name.startswith("synthetic-") else None)
        out["datasets"][name] = run_dataset(data, names, rounds, efs, batches)
        data = None
    shutil.rmtree(WORK, ignore_errors=True)
    out["versions"] = versions("hnswlib", "faiss-cpu", "numpy", "morvalen-py")
    save_result("scale-vector-quick" if a.quick else "scale-vector", out)


if __name__ == "__main__":
    main()
