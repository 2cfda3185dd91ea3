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

Usage: keyword_bench.py [--rank-bm25-queries N]
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

from common import CACHE, log, now, rss_bytes, save_result, tokenize, versions

K = 10
RTOL, ATOL = 1e-5, 1e-6  # float32 sums of a few terms computed in another order


def timed(fn):
    t0, c0 = now(), time.process_time()
    out = fn()
    return out, now() - t0, time.process_time() - c0


def add_rates(r: dict, docs: int, queries: int) -> None:
    """Documents indexed and queries answered per second, of elapsed and of CPU time."""
    r["docs_per_s"] = docs / r["index_s"]
    r["docs_per_s_cpu"] = docs / r["index_cpu_s"]
    r["qps"] = queries / r["query_s"]
    r["qps_cpu"] = queries / r["query_cpu_s"]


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
    log(f"pydocs: {n} paragraphs, {len(titles)} queries")
    res: dict = {"documents": n, "queries": len(titles), "libraries": {}}

    # Python tokenization, which bm25s and rank-bm25 need and our engine does inside ingest.
    corpus_tokens, tok_s, _ = timed(lambda: [tokenize(p) for p in paragraphs])
    query_tokens = [tokenize(t) for t in titles]
    res["python_tokenize_s"] = tok_s
    res["terms"] = sum(map(len, corpus_tokens))
    log(f"Python tokenization: {tok_s:.2f} s ({res['terms']} terms)")

    # --- ours
    r: dict = {}
    rss0 = rss_bytes()

    def build_ours():
        e = morvalen_py.MorvalenEngine(1, 16, 200, 1)
        ingest = e.ingest
        for p in paragraphs:
            ingest(p, [])
        return e

    engine, r["index_s"], r["index_cpu_s"] = timed(build_ours)
    r["mem_bytes_per_doc"] = (rss_bytes() - rss0) / n
    query = engine.query
    query([], titles[0], K)
    ours, r["query_s"], r["query_cpu_s"] = timed(lambda: [[i for i, _ in query([], t, K)] for t in titles])
    add_rates(r, n, len(titles))
    res["libraries"]["morvalen"] = r
    log(f"morvalen: index {r['index_s']:.2f} s ({r['docs_per_s']:.0f} docs/s), {r['qps']:.0f} q/s")

    # --- bm25s, numpy backend (its default) and numba backend when numba is installed
    retrievers = {}
    for backend in ["numpy"] + (["numba"] if have_numba else []):
        name = f"bm25s-{backend}"
        r = {}
        rss0 = rss_bytes()

        def build_bm25s():
            ret = bm25s.BM25(k1=1.5, b=0.75, method="atire", idf_method="lucene", backend=backend)
            ret.index(corpus_tokens, show_progress=False)
            return ret

        ret, r["index_s"], r["index_cpu_s"] = timed(build_bm25s)
        r["mem_bytes_per_doc"] = (rss_bytes() - rss0) / n
        kw = dict(k=K, n_threads=0, show_progress=False)
        ret.retrieve(query_tokens[:50], **kw)  # compiles the numba kernels
        batch, r["query_batch_s"], r["query_batch_cpu_s"] = timed(lambda: ret.retrieve(query_tokens, **kw))
        single, r["query_s"], r["query_cpu_s"] = timed(lambda: [ret.retrieve([q], **kw) for q in query_tokens])
        add_rates(r, n, len(titles))
        r["qps_batch"] = len(titles) / r["query_batch_s"]
        r["qps_batch_cpu"] = len(titles) / r["query_batch_cpu_s"]
        res["libraries"][name] = r
        retrievers[name] = (ret, batch)
        log(f"{name}: index {r['index_s']:.2f} s ({r['docs_per_s']:.0f} docs/s), "
            f"{r['qps']:.0f} q/s one per call, {r['qps_batch']:.0f} q/s in one batch")

    # --- rank-bm25 on a spread-out subset of the queries
    r = {}
    rss0 = rss_bytes()
    okapi, r["index_s"], r["index_cpu_s"] = timed(lambda: rank_bm25.BM25Okapi(corpus_tokens, k1=1.5, b=0.75))
    r["mem_bytes_per_doc"] = (rss_bytes() - rss0) / n
    step = max(1, len(titles) // rank_bm25_queries)
    subset = query_tokens[::step][:rank_bm25_queries]

    def okapi_top(q):
        s = okapi.get_scores(q)
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top])]

    _, r["query_s"], r["query_cpu_s"] = timed(lambda: [okapi_top(q) for q in subset])
    r["queries"] = len(subset)
    add_rates(r, n, len(subset))
    res["libraries"]["rank-bm25"] = r
    log(f"rank-bm25: index {r['index_s']:.2f} s, {r['qps']:.1f} q/s over {len(subset)} queries")

    # Our engine on that same subset, so the rank-bm25 ratio compares like with like.
    sub_titles = titles[::step][:rank_bm25_queries]
    _, t, cpu = timed(lambda: [query([], q, K) for q in sub_titles])
    res["libraries"]["morvalen"]["qps_rank_bm25_subset"] = len(sub_titles) / t
    res["libraries"]["morvalen"]["qps_cpu_rank_bm25_subset"] = len(sub_titles) / cpu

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
