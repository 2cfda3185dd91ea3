"""Keyword search: this engine's BM25 against bm25s and rank-bm25 on the Python documentation.

Documents are the paragraphs of the documentation sources, queries its distinct section titles.
The peers get exactly our terms (common.tokenize), and bm25s is set to our formula: the "atire"
term weight (k1 + 1) f / (f + k1 (1 - b + b dl / avgdl)) with the "lucene" idf
ln((N - df + 0.5) / (df + 0.5) + 1), k1 = 1.5, b = 0.75. rank-bm25's BM25Okapi uses another idf
(floored ln((N - df + 0.5) / (df + 0.5))), so it is timed but not compared for agreement.

Our engine is reached through its fused query with no vector: `query([], text, 10)` asks the
BM25 index for 20 hits and returns the first 10 in BM25 order (their scores are RRF scores, so
the agreement check compares ids and ranks, using bm25s's scores of our ids).

Agreement, per query: our list must be a valid BM25 top 10, that is, the bm25s scores of our ids,
in our order, must equal the 10 best bm25s scores within float rounding. This allows any order
among documents with equal scores and nothing else; every failure is listed in the result.

Every timed step (tokenizing for the peers, indexing, answering) runs ROUNDS rounds
(common.ROUNDS), the libraries taking turns within each round; figures are the median with
the minimum and maximum over the rounds.

Usage: keyword_bench.py [--rank-bm25-queries N]
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

from common import CACHE, ROUNDS, log, now, rss_bytes, save_result, spread, tokenize, versions

K = 10
RTOL, ATOL = 1e-5, 1e-6  # float32 sums of a few terms computed in another order


def timed(fn):
    t0, c0 = now(), time.process_time()
    out = fn()
    return out, now() - t0, time.process_time() - c0


class Rounds:
    """Per library, the elapsed and CPU seconds of each timed step, one entry per round."""

    def __init__(self) -> None:
        self.t: dict = {}

    def time(self, lib: str, step: str, fn):
        out, wall, cpu = timed(fn)
        entry = self.t.setdefault(lib, {}).setdefault(step, {"wall": [], "cpu": []})
        entry["wall"].append(wall)
        entry["cpu"].append(cpu)
        return out

    def rates(self, lib: str, step: str, count: int) -> tuple[dict, dict]:
        """count per second of elapsed and of CPU time: median, min, max over the rounds."""
        e = self.t[lib][step]
        return spread([count / w for w in e["wall"]]), spread([count / c for c in e["cpu"]])


def run(rank_bm25_queries: int) -> dict:
    import bm25s
    import morvalen_py
    import rank_bm25

    try:
        import numba  # noqa: F401  bm25s's compiled backend

        have_numba = True
    except ImportError:
        have_numba = False

    data = json.loads((CACHE / "pydocs.json").read_text())
    paragraphs, titles = data["paragraphs"], data["titles"]
    n = len(paragraphs)
    log(f"pydocs: {n} paragraphs, {len(titles)} queries, {ROUNDS} rounds")
    res: dict = {"documents": n, "queries": len(titles), "libraries": {}}

    # Python tokenization, which bm25s and rank-bm25 need and our engine does inside ingest.
    rounds = Rounds()
    for _ in range(ROUNDS):
        corpus_tokens = rounds.time("python", "tokenize", lambda: [tokenize(p) for p in paragraphs])
    query_tokens = [tokenize(t) for t in titles]
    res["python_tokenize_s"] = spread(rounds.t["python"]["tokenize"]["cpu"])
    res["terms"] = sum(map(len, corpus_tokens))
    log(f"Python tokenization: {res['python_tokenize_s']['median']:.2f} CPU s ({res['terms']} terms)")

    backends = ["numpy"] + (["numba"] if have_numba else [])
    step = max(1, len(titles) // rank_bm25_queries)
    subset = query_tokens[::step][:rank_bm25_queries]
    sub_titles = titles[::step][:rank_bm25_queries]
    kw = dict(k=K, n_threads=0, show_progress=False)
    mem: dict = {}

    def build_ours():
        e = morvalen_py.MorvalenEngine(1, 16, 200, 1)
        ingest = e.ingest
        for p in paragraphs:
            ingest(p, [])
        return e

    def build_bm25s(backend):
        ret = bm25s.BM25(k1=1.5, b=0.75, method="atire", idf_method="lucene", backend=backend)
        ret.index(corpus_tokens, show_progress=False)
        return ret

    def okapi_top(okapi, q):
        s = okapi.get_scores(q)
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top])]

    # Every round indexes with each library in turn, then answers the queries with each in
    # turn (ours, a peer, ours, a peer ...). The last round's indexes and answers are kept.
    for r in range(ROUNDS):
        engine = retrievers = okapi = None  # the previous round's indexes go before the memory readings
        retrievers = {}
        rss0 = rss_bytes()
        engine = rounds.time("morvalen", "index", build_ours)
        mem.setdefault("morvalen", []).append((rss_bytes() - rss0) / n)
        for backend in backends:
            rss0 = rss_bytes()
            retrievers[backend] = rounds.time(f"bm25s-{backend}", "index", lambda: build_bm25s(backend))
            mem.setdefault(f"bm25s-{backend}", []).append((rss_bytes() - rss0) / n)
        rss0 = rss_bytes()
        okapi = rounds.time("rank-bm25", "index", lambda: rank_bm25.BM25Okapi(corpus_tokens, k1=1.5, b=0.75))
        mem.setdefault("rank-bm25", []).append((rss_bytes() - rss0) / n)

        query = engine.query
        query([], titles[0], K)
        for ret in retrievers.values():
            ret.retrieve(query_tokens[:50], **kw)  # compiles the numba kernels
        batches = {}
        for backend, ret in retrievers.items():
            ours = rounds.time("morvalen", "query", lambda: [[i for i, _ in query([], t, K)] for t in titles])
            rounds.time(f"bm25s-{backend}", "query", lambda: [ret.retrieve([q], **kw) for q in query_tokens])
            batches[backend] = rounds.time(f"bm25s-{backend}", "query_batch", lambda: ret.retrieve(query_tokens, **kw))
        # rank-bm25 on a spread-out subset of the queries, and ours on that same subset
        rounds.time("rank-bm25", "query", lambda: [okapi_top(okapi, q) for q in subset])
        rounds.time("morvalen", "query_rank_bm25_subset", lambda: [query([], q, K) for q in sub_titles])
        log(f"round {r + 1} done")

    def rates(lib: str, queries: int, docs: int = n) -> dict:
        r: dict = {"mem_bytes_per_doc": spread(mem[lib])}
        r["docs_per_s"], r["docs_per_s_cpu"] = rounds.rates(lib, "index", docs)
        r["index_cpu_s"] = spread(rounds.t[lib]["index"]["cpu"])
        r["qps"], r["qps_cpu"] = rounds.rates(lib, "query", queries)
        return r

    res["libraries"]["morvalen"] = rates("morvalen", len(titles))
    _, res["libraries"]["morvalen"]["qps_cpu_rank_bm25_subset"] = rounds.rates("morvalen", "query_rank_bm25_subset", len(sub_titles))
    for backend in backends:
        name = f"bm25s-{backend}"
        r = res["libraries"][name] = rates(name, len(titles))
        r["qps_batch"], r["qps_batch_cpu"] = rounds.rates(name, "query_batch", len(titles))
    r = res["libraries"]["rank-bm25"] = rates("rank-bm25", len(subset))
    r["queries"] = len(subset)
    for name, r in res["libraries"].items():
        log(f"{name}: index {r['docs_per_s_cpu']['median']:.0f} docs/CPU s, {r['qps_cpu']['median']:.0f} q/CPU s")
    retrievers = {f"bm25s-{b}": (ret, batches[b]) for b, ret in retrievers.items()}

    # --- agreement with bm25s (the numpy backend's scores; both backends share the index maths)
    ret, batch = retrievers["bm25s-numpy"]
    agree = {"valid_top10": 0, "same_ids_same_order": 0, "same_id_set": 0, "no_match": 0, "failures": []}
    for qi, (q, mine) in enumerate(zip(query_tokens, ours)):
        scores = ret.get_scores(q)
        positive = int((scores > 0).sum())
        want = np.sort(scores)[::-1][: min(K, positive)]
        theirs = [int(d) for d, s in zip(batch.documents[qi], batch.scores[qi]) if s > 0]
        if positive == 0 and not mine:
            agree["no_match"] += 1
        ok = len(mine) == len(want) and np.allclose(scores[mine], want, rtol=RTOL, atol=ATOL)
        agree["valid_top10"] += ok
        agree["same_ids_same_order"] += mine == theirs
        agree["same_id_set"] += set(mine) == set(theirs)
        if not ok and len(agree["failures"]) < 20:
            agree["failures"].append({"query": titles[qi], "ours": mine, "bm25s": theirs,
                                      "bm25s_scores_of_ours": scores[mine].tolist(), "best_scores": want.tolist()})
    res["agreement"] = agree
    log(f"agreement: {agree['valid_top10']}/{len(titles)} valid top-10 lists, "
        f"{agree['same_ids_same_order']} identical to bm25s's lists, {agree['same_id_set']} with the same ids")
    res["versions"] = versions("bm25s", "rank-bm25", "numba", "numpy", "morvalen-py")
    return res


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--rank-bm25-queries", type=int, default=200)
    a = ap.parse_args()
    save_result("keyword-pydocs", run(a.rank_bm25_queries))
