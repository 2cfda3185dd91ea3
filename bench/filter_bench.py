"""Filtered vector search: this engine's automatic plan against faiss IndexHNSWFlat with an
id-selector bitmap and hnswlib with a filter callback, at filters admitting 50%, 10%, 1% and
0.1% of the elements, drawn at random or following the data.

All three index the same normalised float32 vectors with M = 16 and ef_construction = 200
(this engine with graph="diverse") and answer one query per call from Python on one thread.
Ground truth is an exact scan of the allowed vectors (NumPy inner products); recall@10 counts
the true 10 nearest allowed among the hits, out of min(10, allowed).

Filters (cells):
- random: each element allowed with the cell's probability (a fixed seed);
- correlated: following the data. On Fashion-MNIST, 50% = five classes and 10% = one class;
  1% and 0.1% = the elements of one class nearest one of its images. On the WordNet set and
  the synthetic one, the share of elements nearest one random element (one region). Queries come from the whole
  query set, so most of them lie outside the allowed region: the hard case for a walk.

Each library sweeps ef (DEFAULT_EFS); a cell reports, per library, the smallest ef reaching
recall@10 >= TARGET and its queries per second there (median, minimum and maximum over
ROUNDS interleaved rounds: in every round each library answers the same queries in turn),
and for this engine the plan its automatic planner chose. hnswlib's callback is a Python
function called per visited element, given as information on post-filtering cost.

Data: Fashion-MNIST as prepare_data.py caches it (.cache/bench/fashion-mnist.npz, class
labels from the Debian package), the WordNet set (.cache/bench/wordnet.npz: synset texts
embedded by the demo's model, 384 dimensions), or "synthetic": N_SYNTHETIC vectors of 128 dimensions
around 100 random centres, made here.

Keyword side (dataset "keyword"): the paragraphs of the Python documentation and both query
sets of keyword_bench.py (section titles, long questions), filters admitting 1%, 10% and 50%
of the paragraphs at random. Every query's filtered top 10 is checked against the unfiltered
ranking of all candidates with the refused paragraphs removed (ids and score bits), and the
time per call of the filtered search (10%) is set beside the unfiltered one: every query
asked both ways back to back, each call timed alone, in rounds of several passes (the ratio:
median of the per-round ratios, with their range).

Usage: filter_bench.py [fashion-mnist|wordnet|synthetic|keyword] [--queries N] [--libs morvalen,faiss,hnswlib]
       filter_bench.py --table RESULT.json   (the table of a saved result)
"""

from __future__ import annotations

import argparse
import gzip
import time

import numpy as np

from common import CACHE, ROUNDS, Rounds, in_turn, log, ratio_rounds, save_result, spread, verdict, versions

M, EF_CONSTRUCTION, K = 16, 200, 10
TARGET = 0.95
SHARES = [0.5, 0.1, 0.01, 0.001]
DEFAULT_EFS = [10, 20, 40, 80, 160, 320, 640]
N_SYNTHETIC = 60_000
WARM = 10  # untimed queries before each timed pass


# ------------------------------------------------------------------------------ data


def fashion_mnist() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    from prepare_data import package_files

    data = np.load(CACHE / "fashion-mnist.npz")
    files = {p.name: p for p in package_files("dataset-fashion-mnist")}
    with gzip.open(files["train-labels-idx1-ubyte.gz"], "rb") as f:
        labels = np.frombuffer(f.read()[8:], dtype=np.uint8)
    return data["base"].astype(np.float32), data["queries"].astype(np.float32), labels


def wordnet() -> tuple[np.ndarray, np.ndarray, None]:
    data = np.load(CACHE / "wordnet.npz")
    return data["base"].astype(np.float32), data["queries"].astype(np.float32), None


def synthetic() -> tuple[np.ndarray, np.ndarray, None]:
    rng = np.random.default_rng(7)
    centres = rng.standard_normal((100, 128)).astype(np.float32)
    base = centres[rng.integers(0, 100, N_SYNTHETIC)] + 0.6 * rng.standard_normal((N_SYNTHETIC, 128)).astype(np.float32)
    queries = centres[rng.integers(0, 100, 2000)] + 0.6 * rng.standard_normal((2000, 128)).astype(np.float32)
    base /= np.linalg.norm(base, axis=1, keepdims=True)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    return base, queries, None


def region(base: np.ndarray, share: float, rng: np.random.Generator, within: np.ndarray | None = None) -> np.ndarray:
    """A mask of the share of all elements nearest one random element (of `within`, when given,
    and among its elements only)."""
    pool = np.arange(len(base)) if within is None else np.flatnonzero(within)
    centre = base[rng.choice(pool)]
    count = max(1, int(round(share * len(base))))
    order = pool[np.argsort(-(base[pool] @ centre))[:count]]
    mask = np.zeros(len(base), dtype=bool)
    mask[order] = True
    return mask


def filters(base: np.ndarray, labels: np.ndarray | None) -> dict[tuple[str, float], np.ndarray]:
    rng = np.random.default_rng(11)
    out = {}
    for share in SHARES:
        out[("random", share)] = rng.random(len(base)) < share
    for share in SHARES:
        if labels is not None and share == 0.5:
            out[("correlated", share)] = np.isin(labels, rng.choice(10, 5, replace=False))
        elif labels is not None and share == 0.1:
            out[("correlated", share)] = labels == rng.integers(10)
        elif labels is not None:
            out[("correlated", share)] = region(base, share, rng, within=labels == rng.integers(10))
        else:
            out[("correlated", share)] = region(base, share, rng)
    return out


def truth(base: np.ndarray, queries: np.ndarray, allowed: np.ndarray) -> list[set[int]]:
    ids = np.flatnonzero(allowed)
    sims = queries @ base[ids].T
    top = np.argsort(-sims, axis=1)[:, :K]
    return [set(ids[row].tolist()) for row in top]


def recall(found: list[list[int]], expected: list[set[int]]) -> float:
    hit = sum(len(set(f) & e) for f, e in zip(found, expected))
    return hit / max(1, sum(len(e) for e in expected))


# ------------------------------------------------------------------------------ libraries


class Morvalen:
    name = "morvalen"

    def build(self, base: np.ndarray) -> None:
        import morvalen

        self.engine = morvalen.Engine(base.shape[1], M, EF_CONSTRUCTION, graph="diverse", threads=1)
        self.engine.add(base)
        self.plans: dict = {}

    def prepare(self, allowed: np.ndarray):
        import morvalen

        f = morvalen.Filter(np.flatnonzero(allowed))
        self.engine.search(np.ones(self.engine.dim, dtype=np.float32), k=K, filter=f)  # packs it once
        return f

    def search(self, qs: np.ndarray, ef: int, f) -> list[list[int]]:
        search = self.engine.search
        out = []
        for q in qs:
            ids, _ = search(q, K, ef, filter=f)
            out.append([int(i) for i in ids[0] if i >= 0])
        return out

    def plan(self, qs: np.ndarray, ef: int, f) -> str:
        _, _, plans = self.engine._search_plans(qs, K, ef, filter=f)
        counts = np.bincount(plans, minlength=3)
        return "/".join(f"{n} {c}" for n, c in (("graph", counts[1]), ("scan", counts[2])) if c)


class Faiss:
    name = "faiss"

    def build(self, base: np.ndarray) -> None:
        import faiss

        faiss.omp_set_num_threads(1)
        self.index = faiss.IndexHNSWFlat(base.shape[1], M, faiss.METRIC_INNER_PRODUCT)
        self.index.hnsw.efConstruction = EF_CONSTRUCTION
        self.index.add(base)

    def prepare(self, allowed: np.ndarray):
        import faiss

        bits = np.packbits(allowed, bitorder="little")
        return bits, faiss.IDSelectorBitmap(len(allowed), faiss.swig_ptr(bits))

    def search(self, qs: np.ndarray, ef: int, f) -> list[list[int]]:
        import faiss

        params = faiss.SearchParametersHNSW(sel=f[1], efSearch=ef)
        search = self.index.search
        out = []
        for q in qs:
            _, ids = search(q.reshape(1, -1), K, params=params)
            out.append([int(i) for i in ids[0] if i >= 0])
        return out


class Hnswlib:
    name = "hnswlib"

    def build(self, base: np.ndarray) -> None:
        import hnswlib

        self.index = hnswlib.Index(space="cosine", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        self.index.set_num_threads(1)
        self.index.add_items(base, np.arange(len(base)), num_threads=1)

    def prepare(self, allowed: np.ndarray):
        return allowed.__getitem__

    def search(self, qs: np.ndarray, ef: int, f) -> list[list[int]]:
        self.index.set_ef(ef)
        out = []
        for q in qs:
            try:
                ids, _ = self.index.knn_query(q, k=K, num_threads=1, filter=f)
            except RuntimeError:  # fewer than k allowed reachable
                out.append([])
                continue
            out.append([int(i) for i in ids[0]])
        return out


LIBS = {"morvalen": Morvalen, "faiss": Faiss, "hnswlib": Hnswlib}


# ------------------------------------------------------------------------------ keyword


KEYWORD_SHARES = [0.01, 0.1, 0.5]
KEYWORD_TIMED_SHARE = 0.1
# Timed rounds, each of KEYWORD_PASSES passes over a query set.
KEYWORD_ROUNDS = 5
KEYWORD_PASSES = 5
IDENTITY_BATCH = 40  # queries whose full rankings are held at once


def keyword() -> None:
    import json

    import morvalen
    from keyword_bench import long_queries

    data = json.loads((CACHE / "pydocs.json").read_text())
    paragraphs, titles = data["paragraphs"], data["titles"]
    sets = {"titles": titles, "long": long_queries(paragraphs, 1000)}
    e = morvalen.Engine(1, threads=1)
    e.add(texts=paragraphs)
    n = len(e)
    log(f"pydocs: {n} paragraphs, {len(titles)} titles, {len(sets['long'])} long queries")
    rng = np.random.default_rng(13)
    masks = {share: rng.random(n) < share for share in KEYWORD_SHARES}
    filters = {share: morvalen.Filter(np.flatnonzero(m)) for share, m in masks.items()}
    result: dict = {"documents": n, "identity": {}, "timing": {}}
    for name, queries in sets.items():
        mismatches = {share: 0 for share in KEYWORD_SHARES}
        for start in range(0, len(queries), IDENTITY_BATCH):
            batch = queries[start:start + IDENTITY_BATCH]
            full_ids, full_scores = e.search_text(batch, k=n)
            for share in KEYWORD_SHARES:
                ids, scores = e.search_text(batch, k=K, filter=filters[share])
                for r in range(len(batch)):
                    keep = (full_ids[r] >= 0) & masks[share][np.maximum(full_ids[r], 0)]
                    want_ids = full_ids[r][keep][:K]
                    want_scores = full_scores[r][keep][:K]
                    got = ids[r][: want_ids.size]
                    if not (np.array_equal(got, want_ids) and (ids[r][want_ids.size:] == -1).all()
                            and np.array_equal(scores[r][: want_ids.size].view(np.uint32), want_scores.view(np.uint32))):
                        mismatches[share] += 1
        result["identity"][name] = {"queries": len(queries), "mismatches": {str(s): m for s, m in mismatches.items()}}
        log(f"  {name}: {len(queries)} queries, lists differing from the restricted ranking: {mismatches}")
        timing = keyword_timing(e, queries, filters[KEYWORD_TIMED_SHARE])
        per_round = ratio_rounds(timing["filtered"]["rounds"], timing["unfiltered"]["rounds"])
        result["timing"][name] = {**timing, "filtered_over_unfiltered": per_round}
        log(f"  {name}: unfiltered {timing['unfiltered']['median']:.0f} q/s, filtered {KEYWORD_TIMED_SHARE:g} "
            f"{timing['filtered']['median']:.0f} q/s, per round {per_round['median']:.3f}x "
            f"[{per_round['min']:.3f}-{per_round['max']:.3f}] {verdict(per_round['rounds'], lambda v: v >= 1.0)}")
    save_result("filter-keyword", {**result, "shares": KEYWORD_SHARES, "k": K})


def keyword_timing(e, queries: list[str], f) -> dict:
    """Queries per second of the unfiltered and the filtered search, per round: every query
    asked both ways back to back, each call timed alone (common.in_turn); a round sums
    KEYWORD_PASSES passes over the queries."""
    calls = {"unfiltered": lambda q: e.search_text(q, k=K), "filtered": lambda q: e.search_text(q, k=K, filter=f)}
    in_turn(calls, queries[:WARM])
    rounds: dict[str, list[float]] = {name: [] for name in calls}
    for _ in range(KEYWORD_ROUNDS):
        spent = dict.fromkeys(calls, 0.0)
        for p in range(KEYWORD_PASSES):
            seconds, _ = in_turn(calls, queries, shift=p)
            for name, t in seconds.items():
                spent[name] += t
        for name, t in spent.items():
            rounds[name].append(KEYWORD_PASSES * len(queries) / t)
    return {name: spread(r) for name, r in rounds.items()}


# ------------------------------------------------------------------------------ run


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("dataset", nargs="?", default="fashion-mnist", choices=["fashion-mnist", "wordnet", "synthetic", "keyword"])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--libs", default="morvalen,faiss,hnswlib")
    ap.add_argument("--efs", default=",".join(map(str, DEFAULT_EFS)))
    ap.add_argument("--table", metavar="RESULT", help="print the table of a saved result file and exit")
    args = ap.parse_args()
    if args.table:
        import json

        print_table(json.loads(open(args.table).read())["cells"])
        return
    if args.dataset == "keyword":
        keyword()
        return
    efs = [int(x) for x in args.efs.split(",")]
    base, queries, labels = {"fashion-mnist": fashion_mnist, "wordnet": wordnet, "synthetic": synthetic}[args.dataset]()
    qs = queries[np.random.default_rng(3).choice(len(queries), args.queries, replace=False)]
    log(f"{args.dataset}: {len(base)} x {base.shape[1]}, {len(qs)} queries")
    libs = [LIBS[n]() for n in args.libs.split(",")]
    for lib in libs:
        t = time.perf_counter()
        lib.build(base)
        log(f"  built {lib.name} in {time.perf_counter() - t:.0f} s")

    cells = []
    for (kind, share), allowed in filters(base, labels).items():
        expected = truth(base, qs, allowed)
        prepared = {lib.name: lib.prepare(allowed) for lib in libs}
        # Recall per ef is deterministic: measured once; each library's sweep stops at the
        # first ef reaching the target.
        chosen = {}
        for lib in libs:
            for ef in efs:
                r = recall(lib.search(qs, ef, prepared[lib.name]), expected)
                chosen[lib.name] = (ef, r)
                if r >= TARGET:
                    break
        rounds = Rounds(ROUNDS)
        for r in rounds:
            for lib in rounds.turns(libs, r, rotate=True):
                ef = chosen[lib.name][0]
                lib.search(qs[:WARM], ef, prepared[lib.name])
                rounds.time(lib.name, lambda: lib.search(qs, ef, prepared[lib.name]))
        cell = {"filter": kind, "share": share, "allowed": int(allowed.sum()), "libs": {}}
        for lib in libs:
            ef, r = chosen[lib.name]
            qps, _ = rounds.rates(lib.name, len(qs))
            cell["libs"][lib.name] = {"ef": ef, "recall": r, "qps": qps}
            if lib.name == "morvalen":
                cell["libs"][lib.name]["plan"] = lib.plan(qs, ef, prepared[lib.name])
        cells.append(cell)
        line = ", ".join(f"{n} ef {v['ef']} recall {v['recall']:.3f} {v['qps']['median']:.0f} q/s"
                         f"{' (' + v['plan'] + ')' if 'plan' in v else ''}" for n, v in cell["libs"].items())
        log(f"{kind} {share:g} ({cell['allowed']} allowed): {line}")
    save_result(f"filter-{args.dataset}", {"dataset": args.dataset, "queries": len(qs), "k": K, "target": TARGET,
                                          "cells": cells, "versions": versions("hnswlib", "faiss-cpu", "numpy")})
    print_table(cells)


def print_table(cells: list[dict]) -> None:
    names = list(cells[0]["libs"])
    print("| filter | allowed | " + " | ".join(f"{n} ef / recall / q/s (min-max)" for n in names)
          + " | morvalen plan | q/s vs faiss per round: median [range], >= 1.0x |")
    print("|---|---:|" + "---|" * len(names) + "---|---:|")
    for c in cells:
        row = [f"{c['filter']} {c['share']:g}", str(c["allowed"])]
        for n in names:
            v = c["libs"][n]
            q = v["qps"]
            row.append(f"{v['ef']} / {v['recall']:.3f} / {q['median']:.0f} ({q['min']:.0f}-{q['max']:.0f})")
        ours = c["libs"].get("morvalen")
        row.append(ours.get("plan", "") if ours else "")
        ratio = ""
        if ours and "faiss" in c["libs"]:
            # Median of the per-round ratios [range], and whether every round reaches 1.0x.
            r = ratio_rounds(ours["qps"]["rounds"], c["libs"]["faiss"]["qps"]["rounds"])
            ratio = f"{r['median']:.2f}x [{r['min']:.2f}-{r['max']:.2f}] {verdict(r['rounds'], lambda v: v >= 1.0)}"
        row.append(ratio)
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
