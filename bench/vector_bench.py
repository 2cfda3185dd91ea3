"""Vector search: this engine's two APIs and two graphs against hnswlib, faiss IndexHNSWFlat and
an exact NumPy scan.

All run in this one process on one thread, over the same normalised vectors, with M = 16 and
ef_construction = 200. Rows:

- morvalen_py: the exact module, one `ingest` per vector (the closest-candidate graph); a query
  is `query(vec, "", 10, ef)`, the fused query with an empty text, which asks the index for 20
  hits with a pool of ef and returns the first 10, so its figures include the fusion step.
- morvalen closest: `morvalen.Engine(graph="closest")` over the very graph of morvalen_py (it
  loads morvalen_py's snapshot, which a batch `add` reproduces byte for byte, so it is not
  built a second time); a query is `search(vec, k=10, ef=ef)`.
- morvalen diverse: `morvalen.Engine(graph="diverse", threads=1)`, one `add` call of all rows.
- morvalen diverse parallel: the same with build="parallel" (grouped insertion), threads=1.
- hnswlib (`space='cosine'`), faiss `IndexHNSWFlat` (inner product on unit vectors), one thread.
- numpy-exact: one matrix-vector product and a partial sort per query.

Every library answers one query per call from Python and gets the same float32 NumPy rows.

Repetition: builds, saves and loads run ROUNDS rounds (common.ROUNDS, default 3), searches
SWEEP_ROUNDS = ROUNDS + 2. Builds: each round builds every library once, taking turns, the
order rotating from round to round; the last round's indexes are searched. Searches: each round walks the
ef sweep, and at each ef every library answers the same queries in turn, so a slow spell of
the shared machine hits all of them alike. A timed search pass lasts well under a second, so
one slow spell moves a whole round's figure; the extra rounds keep the medians steadier for
a few more minutes of running. The sweep starts at ef = k = 10 (no library is given a pool
smaller than k, and none is clamped). Recall is the same every round (single-threaded
searches are deterministic; each round checks it). Each timed pass follows a few untimed
queries of the same library, since the library before it had the caches. Save and load are
timed in rounds too.

Huge pages: our index asks the kernel for huge pages; the peers' arrays get ordinary pages.
Run with MORVALEN_HUGE_PAGES=0 (the allocator then asks for nothing), the script writes
vector-DATASET-ordinary-pages.json instead, and the report shows our diverse row against
hnswlib both ways (`make bench` runs both).

Usage: vector_bench.py DATASET [--queries N] [--efs 10,20,...] [--libs a,b,...]
"""

from __future__ import annotations

import argparse
import os
import shutil

import numpy as np

from common import CACHE, ROUNDS, WORK, Rounds, file_size, log, rss_bytes, save_result, spread, versions

M, EF_CONSTRUCTION, K = 16, 200, 10
DEFAULT_EFS = [10, 12, 15, 20, 25, 30, 40, 50, 60, 80, 100, 120, 160, 200, 300, 400]
DEFAULT_QUERIES = 2000
CHECK_QUERIES = 200  # queries compared before and after save/load
EXACT_QUERIES = 300  # the exact scan is slow and its speed does not vary: a subset will do
SWEEP_ROUNDS = ROUNDS + 2
WARM_QUERIES = 100
MEASURE_WARM = 20  # untimed queries before each timed pass: another library just had the caches


class MorvalenPy:
    name = "morvalen_py"
    label = "morvalen_py (closest)"
    graph = "closest"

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


class Engine:
    """morvalen.Engine with one worker thread, vectors added in one call."""

    def __init__(self, dim: int, graph: str, build: str = "sequential") -> None:
        self.dim, self.graph, self.build_mode = dim, graph, build
        self.name = f"morvalen-{graph}" + ("-parallel" if build == "parallel" else "")
        self.label = f"morvalen {graph}" + (" parallel build" if build == "parallel" else "")

    def build(self, base: np.ndarray) -> None:
        import morvalen

        self.engine = morvalen.Engine(self.dim, M, EF_CONSTRUCTION, graph=self.graph, threads=1, build=self.build_mode)
        self.engine.add(base)

    def queries(self, queries: np.ndarray) -> list:
        return list(queries)

    def search(self, qs: list, ef: int) -> list[list[int]]:
        search = self.engine.search
        return [search(q, K, ef)[0][0].tolist() for q in qs]

    def save(self, path) -> None:
        self.engine.save(path)

    def load(self, path) -> None:
        import morvalen

        self.engine = morvalen.Engine.load(path, graph=self.graph, threads=1, build=self.build_mode)


class Hnswlib:
    name = "hnswlib"
    label = "hnswlib"
    graph = "hnswlib"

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
    label = "faiss"
    graph = "faiss"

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
    label = "numpy exact scan"
    graph = "exact"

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


def make(name: str, dim: int):
    return {
        "morvalen_py": lambda: MorvalenPy(dim),
        "morvalen-closest": lambda: Engine(dim, "closest"),
        "morvalen-diverse": lambda: Engine(dim, "diverse"),
        "morvalen-diverse-parallel": lambda: Engine(dim, "diverse", "parallel"),
        "hnswlib": lambda: Hnswlib(dim),
        "faiss": lambda: Faiss(dim),
        "numpy-exact": lambda: Exact(dim),
    }[name]()


def run(dataset: str, n_queries: int, efs: list[int], names: list[str], n_base: int | None = None) -> dict:
    data = np.load(CACHE / f"{dataset}.npz")
    base, queries, gt, gt_sim = data["base"], data["queries"], data["gt"], data["gt_sim"]
    queries, gt, gt_sim = queries[:n_queries], gt[:n_queries], gt_sim[:n_queries]
    if n_base:  # a quick check on part of the data, with the neighbours of that part
        from prepare_data import exact_neighbours

        base = base[:n_base]
        gt, gt_sim = exact_neighbours(base, queries, K)
    n, dim = base.shape
    log(f"{dataset}: {n} base vectors, {len(queries)} queries, dim {dim}, {ROUNDS} rounds, "
        f"{SWEEP_ROUNDS} of searches")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True, exist_ok=True)
    # Load every library's code before any memory reading, so that a delta holds only an index.
    import faiss, hnswlib, morvalen, morvalen_py  # noqa: F401, E401

    libs = {name: make(name, dim) for name in names}
    built = [name for name in names if name != "morvalen-closest"]
    builds = Rounds()
    memory: dict[str, list[float]] = {name: [] for name in built}

    # ---- builds, ROUNDS rounds, libraries taking turns; the last round's indexes stay
    for r in builds:
        for name in builds.turns(built, r):
            lib = libs[name] = make(name, dim)  # drops the previous round's index first
            rss0 = rss_bytes()
            builds.time(name, lambda: lib.build(base))
            mem = (rss_bytes() - rss0) / n
            memory[name].append(mem)
            wall, cpu = builds.last(name)
            log(f"round {r + 1}: {name} built in {cpu:.1f} CPU s ({wall:.1f} s), {mem:.0f} B/element")
    if "morvalen-closest" in libs:
        # The graph of morvalen_py, read from its snapshot (what a batch add would write).
        path = WORK / "closest.snap"
        libs["morvalen_py"].save(path)
        libs["morvalen-closest"].load(path)
        path.unlink()

    # ---- searches: SWEEP_ROUNDS rounds over the sweep, at each ef every library in turn
    qs = {name: lib.queries(queries) for name, lib in libs.items()}
    for name, lib in libs.items():
        lib.search(qs[name][:WARM_QUERIES], efs[0])  # warm caches and code paths
    sweep_names = [name for name in names if name != "numpy-exact"]
    sweep = Rounds(SWEEP_ROUNDS)
    answers: dict[tuple[str, int], list] = {}
    same = {(name, ef): True for name in sweep_names for ef in efs}
    for r in sweep:
        for ef in efs:
            for name in sweep.turns(sweep_names, r):
                libs[name].search(qs[name][-MEASURE_WARM:], ef)
                ids = sweep.time((name, ef), lambda: libs[name].search(qs[name], ef))
                if r == 0:
                    answers[(name, ef)] = ids
                elif ids != answers[(name, ef)]:
                    same[(name, ef)] = False
        if "numpy-exact" in libs:
            m = min(len(queries), EXACT_QUERIES)
            libs["numpy-exact"].search(qs["numpy-exact"][-MEASURE_WARM:], 0)
            ids = sweep.time("numpy-exact", lambda: libs["numpy-exact"].search(qs["numpy-exact"][:m], 0))
            if r == 0:
                exact_recall = recall_at_10(ids, base, queries[:m], gt[:m], gt_sim[:m])
        log(f"round {r + 1}: sweep done")

    results: dict = {}
    for name in names:
        lib = libs[name]
        res: dict = {"label": lib.label, "graph": lib.graph}
        if name in built:
            res["build_cpu_s"] = spread(builds.cpu[name])
            res["build_s"] = spread(builds.wall[name])
            res["mem_bytes_per_element"] = spread(memory[name])
        else:
            res["built_from"] = "morvalen_py snapshot"
        if name in sweep_names:
            res["sweep"] = []
            for ef in efs:
                rec = recall_at_10(answers[(name, ef)], base, queries, gt, gt_sim)
                qps, cpu_qps = sweep.rates((name, ef), len(queries))
                res["sweep"].append({
                    "ef": ef, "recall": rec, "queries": len(queries), "same_every_round": same[(name, ef)],
                    "cpu_qps": cpu_qps,
                    "qps": qps,
                })
                log(f"{name} ef {ef:4d}: recall {rec:.4f}  {res['sweep'][-1]['cpu_qps']['median']:9.0f} q/CPU s")
        else:
            m = min(len(queries), EXACT_QUERIES)
            qps, cpu_qps = sweep.rates("numpy-exact", m)
            res["sweep"] = [{"ef": 0, "recall": exact_recall, "queries": m, "same_every_round": True,
                             "cpu_qps": cpu_qps, "qps": qps}]
        results[name] = res

    # ---- save and load, ROUNDS rounds, libraries in turn; answers checked after the last load
    before = {name: libs[name].search(qs[name][:CHECK_QUERIES], 50) for name in names}
    files = Rounds()
    for r in files:
        for name in files.turns(names, r):
            path = WORK / f"{dataset}-{name}.idx"
            files.time((name, "save"), lambda: libs[name].save(path))
            saved = path if path.exists() else path.with_name(path.name + ".npy")
            results[name]["file_bytes"] = file_size(saved)
            files.time((name, "load"), lambda: libs[name].load(saved))
            saved.unlink()
    for name in names:
        results[name]["save_s"] = spread(files.wall[(name, "save")])
        results[name]["load_s"] = spread(files.wall[(name, "load")])
        results[name]["same_after_load"] = libs[name].search(qs[name][:CHECK_QUERIES], 50) == before[name]
        log(f"{name}: save {results[name]['save_s']['median']:.3f} s, load {results[name]['load_s']['median']:.3f} s, "
            f"same answers: {results[name]['same_after_load']}")
    shutil.rmtree(WORK, ignore_errors=True)
    return {"dataset": dataset, "n": n, "dim": dim, "queries": len(queries), "M": M, "k": K,
            "ef_construction": EF_CONSTRUCTION, "efs": efs, "sweep_rounds": SWEEP_ROUNDS, "libraries": results,
            "versions": versions("hnswlib", "faiss-cpu", "numpy", "morvalen-py")}


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", choices=["fashion-mnist", "wordnet"])
    ap.add_argument("--queries", type=int, default=DEFAULT_QUERIES, help="use only the first N queries")
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--libs", default="morvalen_py,hnswlib,morvalen-diverse,faiss,morvalen-diverse-parallel,"
                                      "morvalen-closest,numpy-exact")
    ap.add_argument("--base", type=int, default=None, help="index only the first N vectors (quick checks)")
    a = ap.parse_args()
    res = run(a.dataset, a.queries, [int(x) for x in a.efs.split(",")], a.libs.split(","), a.base)
    res["partial_base"] = bool(a.base)
    # MORVALEN_HUGE_PAGES=0 gives our index ordinary pages, as the peers' arrays have: that run
    # is kept apart, so the report can show our rows with and without huge pages.
    res["huge_pages"] = os.environ.get("MORVALEN_HUGE_PAGES", "1") != "0"
    save_result(f"vector-{a.dataset}" + ("" if res["huge_pages"] else "-ordinary-pages"), res)
