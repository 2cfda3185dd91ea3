"""Vector search: this engine against hnswlib, faiss IndexHNSWFlat and an exact NumPy scan.

All run in this one process on one thread, over the same normalised vectors, with M = 16 and
ef_construction = 200. For each library: build time, resident memory added by the built index,
recall@10 and queries per second over a sweep of ef (one query per call, as an application asks
them), then save and load time, file size, and a check that the loaded index answers as before.

Every library gets the same float32 NumPy rows (our binding copies a float32 or float64
buffer in one go; a Python list of floats costs about 15 us more per call at dimension 784).
Our engine is reached through its fused query with an empty text: `query(vec, "", 10, ef)` asks
the HNSW index for 20 hits with a pool of ef and, with no text and no edges, returns the first 10
in index order, so the figures include the fusion step and the Python call.

Usage: vector_bench.py DATASET [--queries N] [--efs 10,20,...]   (DATASET: fashion-mnist, wordnet)
"""

from __future__ import annotations

import argparse
import shutil
import time

import numpy as np

from common import CACHE, WORK, file_size, log, now, rss_bytes, save_result, versions

M, EF_CONSTRUCTION, K = 16, 200, 10
DEFAULT_EFS = [10, 20, 40, 80, 120, 200, 300, 400]
CHECK_QUERIES = 200  # queries compared before and after save/load
EXACT_QUERIES = 1000  # the exact scan is slow and its speed does not vary: a subset will do


class Morvalen:
    name = "morvalen"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def build(self, base: np.ndarray) -> None:
        import morvalen_py

        self.engine = morvalen_py.MorvalenEngine(self.dim, M, EF_CONSTRUCTION, len(base))
        ingest = self.engine.ingest
        for row in base:  # a float32 row crosses the binding as one buffer copy
            ingest("", row)

    def queries(self, queries: np.ndarray) -> list:
        return list(queries)

    def search(self, qs: list, ef: int) -> list[list[int]]:
        query = self.engine.query
        return [[i for i, _ in query(q, "", K, ef)] for q in qs]

    def save(self, path) -> None:
        self.engine.save_to_file(str(path))

    def load(self, path) -> None:
        import morvalen_py

        self.engine = morvalen_py.MorvalenEngine(self.dim, M, EF_CONSTRUCTION, 1)
        self.engine.load_from_file(str(path))


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def build(self, base: np.ndarray) -> None:
        import hnswlib

        self.n = len(base)
        self.index = hnswlib.Index(space="cosine", dim=self.dim)
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        self.index.set_num_threads(1)
        self.index.add_items(base, np.arange(len(base)), num_threads=1)

    def queries(self, queries: np.ndarray) -> list:
        return [q.reshape(1, -1) for q in queries]

    def search(self, qs: list, ef: int) -> list[list[int]]:
        self.index.set_ef(ef)
        knn = self.index.knn_query
        return [knn(q, k=K, num_threads=1)[0][0].tolist() for q in qs]

    def save(self, path) -> None:
        self.index.save_index(str(path))

    def load(self, path) -> None:
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=self.dim)
        self.index.load_index(str(path), max_elements=self.n)
        self.index.set_num_threads(1)


class Faiss:
    name = "faiss"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def build(self, base: np.ndarray) -> None:
        import faiss

        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(self.dim, M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(base)

    def queries(self, queries: np.ndarray) -> list:
        return [np.ascontiguousarray(q.reshape(1, -1)) for q in queries]

    def search(self, qs: list, ef: int) -> list[list[int]]:
        self.index.hnsw.efSearch = ef
        search = self.index.search
        return [search(q, K)[1][0].tolist() for q in qs]

    def save(self, path) -> None:
        import faiss

        faiss.write_index(self.index, str(path))

    def load(self, path) -> None:
        import faiss

        self.index = faiss.read_index(str(path))


class Exact:
    """Brute force: one matrix-vector product and a partial sort per query."""

    name = "numpy-exact"

    def __init__(self, dim: int) -> None:
        self.dim = dim

    def build(self, base: np.ndarray) -> None:
        self.base = base.copy()

    def queries(self, queries: np.ndarray) -> list:
        return list(queries)

    def search(self, qs: list, ef: int) -> list[list[int]]:
        out = []
        for q in qs:
            s = self.base @ q
            top = np.argpartition(-s, K)[:K]
            out.append(top[np.argsort(-s[top])].tolist())
        return out

    def save(self, path) -> None:
        np.save(str(path), self.base)

    def load(self, path) -> None:
        self.base = np.load(str(path) + ".npy" if not str(path).endswith(".npy") else str(path))


def recall_at_10(ids: list[list[int]], base, queries, gt, gt_sim) -> float:
    """Share of the 10 true neighbours found; a hit at least as similar as the 10th true
    neighbour (within float rounding) counts too, so ties in the data do not lower recall."""
    found = np.full((len(ids), K), -1, dtype=np.int64)
    for r, row in enumerate(ids):
        row = [i for i in row if i >= 0][:K]
        found[r, : len(row)] = row
    valid = found >= 0
    sims = np.einsum("qd,qkd->qk", queries, base[np.where(valid, found, 0)])
    hits = valid & ((sims >= gt_sim[:, K - 1 : K] - 1e-5) | (found[:, :, None] == gt[:, None, :K]).any(axis=2))
    # A result listing the same element twice must not count twice.
    hits &= np.array([[i not in row[:j] for j, i in enumerate(row)] for row in found.tolist()])
    return float(hits.sum() / (len(ids) * K))


def timed_search(lib, qs, ef):
    t0, c0 = now(), time.process_time()
    ids = lib.search(qs, ef)
    wall, cpu = now() - t0, time.process_time() - c0
    return ids, wall, cpu


def run(dataset: str, n_queries: int | None, efs: list[int], libs: list[str]) -> dict:
    data = np.load(CACHE / f"{dataset}.npz")
    base, queries, gt, gt_sim = data["base"], data["queries"], data["gt"], data["gt_sim"]
    if n_queries:
        queries, gt, gt_sim = queries[:n_queries], gt[:n_queries], gt_sim[:n_queries]
    n, dim = base.shape
    log(f"{dataset}: {n} base vectors, {len(queries)} queries, dim {dim}")
    WORK.mkdir(parents=True, exist_ok=True)
    # Load every library's code before any memory reading, so that a delta holds only an index.
    import faiss, hnswlib, morvalen_py  # noqa: F401, E401

    results = {}
    classes = {c.name: c for c in (Morvalen, Hnswlib, Faiss, Exact)}
    for name in libs:
        lib = classes[name](dim)
        r: dict = {}
        rss0 = rss_bytes()
        t0, c0 = now(), time.process_time()
        lib.build(base)
        r["build_s"] = now() - t0
        r["build_cpu_s"] = time.process_time() - c0
        r["mem_bytes_per_element"] = (rss_bytes() - rss0) / n
        log(f"{name}: built in {r['build_s']:.1f} s, {r['mem_bytes_per_element']:.0f} B/element")
        qs = lib.queries(queries)
        lib.search(qs[:100], efs[0])  # warm caches and code paths
        sweep = []
        for ef in efs if name != "numpy-exact" else [0]:
            m = len(qs) if name != "numpy-exact" else min(len(qs), EXACT_QUERIES)
            ids, wall, cpu = timed_search(lib, qs[:m], ef)
            rec = recall_at_10(ids, base, queries[:m], gt[:m], gt_sim[:m])
            qs_used = m
            sweep.append({"ef": ef, "qps": qs_used / wall, "cpu_qps": qs_used / cpu, "recall": rec, "queries": qs_used})
            log(f"  ef {ef:4d}: recall {rec:.4f}  {qs_used / wall:9.0f} q/s, {qs_used / cpu:9.0f} q/CPU s")
        r["sweep"] = sweep
        before = lib.search(qs[:CHECK_QUERIES], 50)
        path = WORK / f"{dataset}-{name}.idx"
        t0 = now()
        lib.save(path)
        r["save_s"] = now() - t0
        saved = path if path.exists() else path.with_name(path.name + ".npy")
        r["file_bytes"] = file_size(saved)
        t0 = now()
        lib.load(saved)
        r["load_s"] = now() - t0
        r["same_after_load"] = lib.search(qs[:CHECK_QUERIES], 50) == before
        log(f"  save {r['save_s']:.2f} s, load {r['load_s']:.3f} s, {r['file_bytes'] / 2**20:.0f} MiB, same answers: {r['same_after_load']}")
        saved.unlink()
        results[name] = r
        del lib, qs
    shutil.rmtree(WORK, ignore_errors=True)
    return {"dataset": dataset, "n": n, "dim": dim, "queries": len(queries), "M": M,
            "ef_construction": EF_CONSTRUCTION, "libraries": results,
            "versions": versions("hnswlib", "faiss-cpu", "numpy", "morvalen-py")}


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", choices=["fashion-mnist", "wordnet"])
    ap.add_argument("--queries", type=int, default=None, help="use only the first N queries")
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--libs", default="morvalen,hnswlib,faiss,numpy-exact")
    a = ap.parse_args()
    res = run(a.dataset, a.queries, [int(x) for x in a.efs.split(",")], a.libs.split(","))
    save_result(f"vector-{a.dataset}", res)
