"""Deletes: recall, speed and memory of this engine after deleting part of its corpus, beside a
fresh build of the survivors and beside hnswlib's mark-deleted search on the same deletions.

One process, one thread, M = 16, ef_construction = 200, graph="diverse". Data sets:
Fashion-MNIST (60,000 normalised images; the labels come from the same Debian package) and
WordNet (the 50,000 embedded synsets of prepare_data.py). Cases:

- random 10% and random 50% of the elements;
- region: on Fashion-MNIST every image of two classes (T-shirt/top and Shirt, 12,000 images),
  with queries from those classes (the deleted region) and from the others (the surviving
  one) reported apart; on WordNet the 20% of the elements nearest one random element, with
  queries whose nearest element before the delete was deleted (the deleted region) and the
  others (the surviving one) reported apart.

For each case: `delete` is timed on a loaded copy of the full engine (one call with every id)
against building the survivors (the delete throughput target compares the two); the queries
(1,000 test images, one per call) are searched at every ef of a sweep by this engine after the
delete, by the fresh build of the survivors and by hnswlib after `mark_deleted`: every query
asked of each in turn (the first rotating), each call timed alone, in ROUNDS + 2 rounds.
Ground truth: an exact scan of the survivors.
The row of each case is the smallest ef where the fresh build reaches recall@10 0.95: the
three recalls there, queries per second (median over rounds, with the range of per-round
ratios), and how many queries got fewer than k results. Memory: resident memory of a process
that loads the full engine and deletes 50% at random (after returning freed heap memory to
the system), against one that loads the fresh build of the survivors, each less the same
process before loading.

Usage: delete_bench.py [--dataset fashion-mnist|wordnet] [--queries N] [--cases random10,random50,region]
"""

from __future__ import annotations

import argparse
import gzip
import subprocess
import sys

import numpy as np

from common import CACHE, ROUNDS, WORK, Rounds, in_turn, log, rss_bytes, save_result, spread, versions
from prepare_data import package_files

M, EF_CONSTRUCTION, K = 16, 200, 10
EFS = [10, 15, 20, 30, 40, 60, 80, 120, 160, 240]
REGION_CLASSES = (0, 6)  # T-shirt/top and Shirt
REGION_SHARE = 0.2  # WordNet: the share of the elements nearest one point that the region deletes


def labels() -> np.ndarray:
    files = {p.name: p for p in package_files("dataset-fashion-mnist")}
    with gzip.open(files["train-labels-idx1-ubyte.gz"], "rb") as f:
        train = np.frombuffer(f.read()[8:], dtype=np.uint8)
    with gzip.open(files["t10k-labels-idx1-ubyte.gz"], "rb") as f:
        test = np.frombuffer(f.read()[8:], dtype=np.uint8)
    return train, test


def exact_top(base: np.ndarray, live: np.ndarray, queries: np.ndarray) -> np.ndarray:
    sims = queries @ base[live].T
    top = np.argpartition(-sims, K, axis=1)[:, :K]
    order = np.take_along_axis(sims, top, 1).argsort(axis=1)[:, ::-1]
    return live[np.take_along_axis(top, order, 1)]


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    return float(np.mean([len(set(f) & set(t.tolist())) / K for f, t in zip(found, truth)]))


class Ours:
    """One engine: `at(ef)` gives the one-query call that is timed, `ids` turns its raw
    answer into element ids (outside the timing)."""

    def __init__(self, engine, ids=None) -> None:
        self.engine = engine
        self.map = ids  # engine id -> element id, for the fresh build of the survivors

    def at(self, ef: int):
        search = self.engine.search
        return lambda q: search(q, K, ef)[0][0]

    def ids(self, raw) -> list[int]:
        found = [i for i in raw.tolist() if i >= 0]
        return found if self.map is None else [int(self.map[i]) for i in found]


class MarkDeleted:
    def __init__(self, index) -> None:
        self.index = index

    def at(self, ef: int):
        self.index.set_ef(ef)
        knn = self.index.knn_query

        def call(q):
            try:
                return knn(q.reshape(1, -1), k=K, num_threads=1)[0][0]
            except RuntimeError:  # fewer than k reachable survivors
                return np.empty(0, dtype=np.int64)

        return call

    def ids(self, raw) -> list[int]:
        return [int(i) for i in raw.tolist()]


def timed_sweep(variants: dict, qs: list, truth: np.ndarray) -> dict:
    """Per variant and ef: queries per second per round and, from the first round, recall@K
    and the queries answered with fewer than K hits. Within a round and an ef, every query is
    asked of each variant in turn, each call timed alone (common.in_turn); the answers are
    turned into ids after the timing."""
    sweep = {name: {ef: {"qps": []} for ef in EFS} for name in variants}
    for r in range(ROUNDS + 2):
        for ef in EFS:
            calls = {name: v.at(ef) for name, v in variants.items()}
            in_turn(calls, qs[:20])  # warm
            seconds, answers = in_turn(calls, qs, shift=r, keep=r == 0)
            for name, v in variants.items():
                cell = sweep[name][ef]
                cell["qps"].append(len(qs) / seconds[name])
                if r == 0:
                    found = [v.ids(a) for a in answers[name]]
                    cell["recall"] = recall(found, truth)
                    cell["short"] = int(sum(len(f) < K for f in found))
    return sweep


def build_ours(rows: np.ndarray):
    import morvalen

    e = morvalen.Engine(rows.shape[1], M=M, ef_construction=EF_CONSTRUCTION, graph="diverse", threads=1)
    e.add(rows)
    return e


def memory_child(kind: str, snapshot: str, gone: str) -> None:
    """Prints the resident bytes an engine adds to this process (run as a child)."""
    import morvalen

    ids = np.load(gone) if gone else None
    before = rss_bytes()
    e = morvalen.Engine.load(snapshot, threads=1)
    if kind == "deleted":
        e.delete(ids)
    print(rss_bytes() - before)


def memory(snapshot_full: str, snapshot_fresh: str, gone_file: str) -> dict:
    def child(kind: str, snapshot: str, gone: str) -> int:
        out = subprocess.run([sys.executable, __file__, "--memory-child", kind, snapshot, gone],
                             check=True, capture_output=True, text=True).stdout
        return int(out.split()[-1])

    deleted = [child("deleted", snapshot_full, gone_file) for _ in range(ROUNDS)]
    fresh = [child("fresh", snapshot_fresh, "") for _ in range(ROUNDS)]
    return {"deleted_bytes": spread(deleted), "fresh_bytes": spread(fresh),
            "ratio": spread([d / f for d, f in zip(deleted, fresh)])}


def region(dataset: str, data, base: np.ndarray, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """The ids a region deletion removes, and for each query whether it lies in that region."""
    if dataset == "fashion-mnist":
        train_labels, test_labels = labels()
        return np.flatnonzero(np.isin(train_labels, REGION_CLASSES)), np.isin(test_labels, REGION_CLASSES)
    centre = base[rng.integers(len(base))]
    gone = np.sort(np.argsort(-(base @ centre))[: int(len(base) * REGION_SHARE)])
    return gone, np.isin(data["gt"][:, 0], gone)


def run(dataset: str, n_queries: int, cases: list[str]) -> dict:
    import hnswlib
    import morvalen

    data = np.load(CACHE / f"{dataset}.npz")
    base = np.ascontiguousarray(data["base"], dtype=np.float32)
    queries = np.ascontiguousarray(data["queries"], dtype=np.float32)
    n = len(base)
    WORK.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(100)

    log(f"building the full engine and hnswlib index ({n} x {base.shape[1]})")
    full = build_ours(base)
    full.save(WORK / f"full-{dataset}.snap")
    del full
    hn = hnswlib.Index(space="cosine", dim=base.shape[1])
    hn.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    hn.add_items(base, np.arange(n), num_threads=1)
    hn.save_index(str(WORK / f"full-{dataset}.hnsw"))
    del hn

    pick = rng.permutation(len(queries))[:n_queries]
    results = {}
    for case in cases:
        if case == "region":
            gone, in_region = region(dataset, data, base, rng)
        else:
            gone = np.sort(rng.permutation(n)[: n * int(case.removeprefix("random")) // 100])
        live = np.setdiff1d(np.arange(n), gone)
        log(f"{case}: {len(gone)} deleted, {len(live)} survive")
        timings = Rounds()
        engine = None
        fresh = None
        for r in timings:
            engine = morvalen.Engine.load(WORK / f"full-{dataset}.snap", threads=1)
            timings.time("delete", lambda: engine.delete(gone))
            fresh = timings.time("fresh build", lambda: build_ours(base[live]))
        fresh.save(WORK / f"fresh-{dataset}-{case}.snap")
        hn = hnswlib.Index(space="cosine", dim=base.shape[1])
        hn.load_index(str(WORK / f"full-{dataset}.hnsw"), max_elements=n)
        hn.set_num_threads(1)
        for g in gone.tolist():
            hn.mark_deleted(g)

        groups = {"all": pick}
        if case == "region":
            groups = {"deleted region": pick[in_region[pick]], "surviving region": pick[~in_region[pick]]}
        variants = {"after delete": Ours(engine), "fresh build": Ours(fresh, live), "hnswlib mark_deleted": MarkDeleted(hn)}
        case_result = {"deleted": int(len(gone)), "survivors": int(len(live)),
                       "delete_seconds": spread(timings.wall["delete"]),
                       "fresh_build_seconds": spread(timings.wall["fresh build"]),
                       "delete_over_build": spread([d / b for d, b in zip(timings.wall["delete"], timings.wall["fresh build"])]),
                       "groups": {}}
        for group, qi in groups.items():
            qs = list(queries[qi])
            truth = exact_top(base, live, queries[qi])
            sweep = timed_sweep(variants, qs, truth)
            fresh_at = next((ef for ef in EFS if sweep["fresh build"][ef]["recall"] >= 0.95), EFS[-1])
            row = {name: {"recall": sweep[name][fresh_at]["recall"], "short": sweep[name][fresh_at]["short"],
                          "qps": spread(sweep[name][fresh_at]["qps"])} for name in variants}
            row["ef"] = fresh_at
            row["qps_ratio_vs_fresh"] = spread([a / b for a, b in zip(sweep["after delete"][fresh_at]["qps"],
                                                                       sweep["fresh build"][fresh_at]["qps"])])
            row["sweep"] = {name: {str(ef): c for ef, c in s.items()} for name, s in sweep.items()}
            case_result["groups"][group] = row
            log(f"  {group}: ef {fresh_at}: recall after delete {row['after delete']['recall']:.4f}, fresh "
                f"{row['fresh build']['recall']:.4f}, hnswlib {row['hnswlib mark_deleted']['recall']:.4f}; "
                f"q/s ratio {row['qps_ratio_vs_fresh']['median']:.2f}")
        if case == "random50":
            np.save(WORK / "gone50.npy", gone.astype(np.uint32))
            case_result["memory"] = memory(str(WORK / f"full-{dataset}.snap"), str(WORK / f"fresh-{dataset}-{case}.snap"),
                                           str(WORK / "gone50.npy"))
            log(f"  memory after delete / fresh: {case_result['memory']['ratio']['median']:.3f}")
        results[case] = case_result
        del engine, fresh, hn
    return {"dataset": dataset, "queries": n_queries, "M": M, "ef_construction": EF_CONSTRUCTION,
            "efs": EFS, "cases": results, "versions": versions("numpy", "hnswlib")}


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(*sys.argv[2:5])
        sys.exit(0)
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--dataset", default="fashion-mnist", choices=["fashion-mnist", "wordnet"])
    ap.add_argument("--cases", default="random10,random50,region")
    a = ap.parse_args()
    save_result(f"delete_{a.dataset}", run(a.dataset, a.queries, a.cases.split(",")))
