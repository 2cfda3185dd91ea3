"""Keyword search: this engine's BM25 against bm25s and rank-bm25 on the Python documentation.

Documents are the paragraphs of the documentation sources. Two query sets:
- titles: its distinct section titles;
- long: natural-language queries of 5 to 12 words, the opening words of sentences of the
  documentation (seeded choice), stop words kept: the hard case for pruning, since words such
  as "the", "is" and "of" occur in most paragraphs.

The peers get exactly our terms (common.tokenize), and bm25s is set to our formula: the "atire"
term weight (k1 + 1) f / (f + k1 (1 - b + b dl / avgdl)) with the "lucene" idf
ln((N - df + 0.5) / (df + 0.5) + 1), k1 = 1.5, b = 0.75. rank-bm25's BM25Okapi uses another idf
(floored ln((N - df + 0.5) / (df + 0.5))), so it is timed but not compared for agreement.

Our engine is reached through its fused query with no vector, one query per call:
`query([], text, 10)` asks the BM25 index for 20 hits and returns the first 10 in BM25 order
(their scores are RRF scores, so the agreement check compares ids and ranks, using bm25s's
scores of our ids). Where the `morvalen` package is installed, its BM25-only batch call
`Engine.search_text(texts, k=10)` is timed too, one query per call and all in one call.

Timings are CPU seconds, in --rounds interleaved rounds (every library and query set once per
round, bm25s's numpy backend and rank-bm25 in the first round only, being slow); medians are
reported with the min-max range, and the ratios are of medians.

Agreement, per query: our list must be a valid BM25 top 10, that is, the bm25s scores of our ids,
in our order, must equal the 10 best bm25s scores within float rounding. This allows any order
among documents with equal scores and nothing else; every failure is listed in the result.

Pruning: build/bench/lexical_bench (built here when missing) runs both query sets on the same
documents with the pruned search and the exhaustive one, k = 10 and k = 20 (what the fused query
asks for): postings scored per query, time per query, whether every list is identical bit for
bit, and a workload alternating one ingest with one query.

Usage: keyword_bench.py [--rounds 3] [--rank-bm25-queries N] [--long-queries N]
"""

from __future__ import annotations

import argparse
import json
import random
import re
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

from common import CACHE, ROOT, WORK, log, rss_bytes, save_result, tokenize, versions

K = 10
RTOL, ATOL = 1e-5, 1e-6  # float32 sums of a few terms computed in another order
LONG_SEED = 12
_PLAIN_WORD = re.compile(r"^[A-Za-z][a-z]*$")
_SENTENCE_END = re.compile(r"(?<=[.?!])\s+")


def long_queries(paragraphs: list[str], count: int, seed: int = LONG_SEED) -> list[str]:
    """The first 5 to 12 words of documentation sentences, where all of them are plain words."""
    rng = random.Random(seed)
    out: list[str] = []
    while len(out) < count:
        text = " ".join(paragraphs[rng.randrange(len(paragraphs))].split())
        words = rng.choice(_SENTENCE_END.split(text)).split()
        n = rng.randint(5, 12)
        head = [w.rstrip(".,;:?!") for w in words[:n]]
        if len(head) == n and all(_PLAIN_WORD.match(w) for w in head):
            out.append(" ".join(head) + "?")
    return out


def cpu(fn):
    """(result, CPU seconds) of fn()."""
    c0 = time.process_time()
    out = fn()
    return out, time.process_time() - c0


def spread(values: list[float]) -> dict:
    v = sorted(values)
    return {"median": v[len(v) // 2], "min": v[0], "max": v[-1], "rounds": values}


def git_commit() -> str:
    try:
        rev = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True,
                             check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "?"


def lexical_bench(paragraphs: list[str], sets: dict[str, list[str]], rounds: int, k: int = K) -> dict:
    """Pruned against exhaustive search on the same data, from the C++ benchmark program."""
    build = ROOT / "build" / "bench"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DMORVALEN_BUILD_BENCH=ON",
                        "-DMORVALEN_BUILD_MODULE=OFF"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", "2", "--target", "lexical_bench"], check=True,
                   capture_output=True)
    # Files of this run alone, beside (not inside) the shared work directory.
    with tempfile.TemporaryDirectory(prefix="morvalen-keyword-", dir=WORK.parent) as tmp:
        texts = Path(tmp) / "texts.bin"
        texts.write_bytes(b"\0".join(p.encode() for p in paragraphs))
        args = [str(build / "lexical_bench"), "--texts", str(texts), "--k", str(k), "--rounds", str(rounds)]
        for name, queries in sets.items():
            path = Path(tmp) / f"{name}.bin"
            path.write_bytes(b"\0".join(q.encode() for q in queries))
            args += ["--queries", f"{name}={path}"]
        run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"lexical_bench failed ({run.returncode}): {run.stderr.strip()}")
    return json.loads(run.stdout)


def _batch_engine(morvalen, paragraphs: list[str]):
    e = morvalen.Engine(1, threads=1)
    e.add(texts=paragraphs)
    return e


def run(rounds: int, rank_bm25_queries: int, long_count: int) -> dict:
    import bm25s
    import morvalen_py
    import rank_bm25

    try:
        import numba  # noqa: F401  bm25s's compiled backend

        have_numba = True
    except ImportError:
        have_numba = False
    try:
        import morvalen  # the package with the batch calls, where installed
    except ImportError:
        morvalen = None

    data = json.loads((CACHE / "pydocs.json").read_text())
    paragraphs, titles = data["paragraphs"], data["titles"]
    sets = {"titles": titles, "long": long_queries(paragraphs, long_count)}
    n = len(paragraphs)
    log(f"pydocs: {n} paragraphs, {len(titles)} titles, {len(sets['long'])} long queries")
    res: dict = {"documents": n, "queries": len(titles), "commit": git_commit(), "rounds": rounds, "k": K,
                 "query_sets": {name: len(qs) for name, qs in sets.items()},
                 "long_query_examples": sets["long"][:5], "libraries": {}}

    # Python tokenization, which bm25s and rank-bm25 need and our engine does inside ingest.
    corpus_tokens, tok_s = cpu(lambda: [tokenize(p) for p in paragraphs])
    tokens = {name: [tokenize(q) for q in qs] for name, qs in sets.items()}
    res["python_tokenize_s"] = tok_s
    res["terms"] = sum(map(len, corpus_tokens))
    log(f"Python tokenization: {tok_s:.2f} s ({res['terms']} terms)")

    # --- indexes
    libs = res["libraries"]

    def build_ours():
        e = morvalen_py.MorvalenEngine(1, 16, 200, 1)
        ingest = e.ingest
        for p in paragraphs:
            ingest(p, [])
        return e

    rss0 = rss_bytes()
    engine, index_s = cpu(build_ours)
    libs["morvalen"] = {"index_cpu_s": index_s, "docs_per_s_cpu": n / index_s,
                        "mem_bytes_per_doc": (rss_bytes() - rss0) / n}
    log(f"morvalen: index {index_s:.2f} CPU s")
    batch_engine = None
    if morvalen is not None and hasattr(morvalen, "Engine"):
        try:
            rss0 = rss_bytes()
            batch_engine, index_s = cpu(lambda: _batch_engine(morvalen, paragraphs))
            batch_engine.search_text(titles[:1], k=K)
            libs["morvalen-search_text"] = {"index_cpu_s": index_s, "docs_per_s_cpu": n / index_s,
                                            "mem_bytes_per_doc": (rss_bytes() - rss0) / n}
        except Exception as e:  # noqa: BLE001  an older package: measured without it
            log(f"morvalen.Engine.search_text not measured: {e!r}")
            batch_engine = None

    retrievers = {}
    for backend in ["numpy"] + (["numba"] if have_numba else []):
        name = f"bm25s-{backend}"

        def build_bm25s():
            ret = bm25s.BM25(k1=1.5, b=0.75, method="atire", idf_method="lucene", backend=backend)
            ret.index(corpus_tokens, show_progress=False)
            return ret

        rss0 = rss_bytes()
        ret, index_s = cpu(build_bm25s)
        libs[name] = {"index_cpu_s": index_s, "docs_per_s_cpu": n / index_s,
                      "mem_bytes_per_doc": (rss_bytes() - rss0) / n}
        ret.retrieve(tokens["titles"][:50], k=K, n_threads=0, show_progress=False)  # compiles numba kernels
        retrievers[name] = ret
        log(f"{name}: index {index_s:.2f} CPU s")

    rss0 = rss_bytes()
    okapi, index_s = cpu(lambda: rank_bm25.BM25Okapi(corpus_tokens, k1=1.5, b=0.75))
    libs["rank-bm25"] = {"index_cpu_s": index_s, "docs_per_s_cpu": n / index_s,
                         "mem_bytes_per_doc": (rss_bytes() - rss0) / n}

    # --- queries, in interleaved rounds: CPU seconds per query for each library and set
    query = engine.query
    query([], titles[0], K)
    kw = dict(k=K, n_threads=0, show_progress=False)
    times: dict = {lib: {name: {"call": [], "batch": []} for name in sets} for lib in libs if lib != "rank-bm25"}
    answers: dict = {"morvalen": {}, "bm25s": {}}
    for rnd in range(rounds):
        for name, qs in sets.items():
            qt = tokens[name]
            ours, t = cpu(lambda: [[i for i, _ in query([], q, K)] for q in qs])
            times["morvalen"][name]["call"].append(t / len(qs))
            answers["morvalen"][name] = ours
            if batch_engine is not None:
                search_text = batch_engine.search_text
                _, t = cpu(lambda: [search_text([q], k=K) for q in qs])
                times["morvalen-search_text"][name]["call"].append(t / len(qs))
                _, t = cpu(lambda: search_text(qs, k=K))
                times["morvalen-search_text"][name]["batch"].append(t / len(qs))
            for lib, ret in retrievers.items():
                if lib == "bm25s-numpy" and rnd > 0:
                    continue
                batch, t = cpu(lambda: ret.retrieve(qt, **kw))
                times[lib][name]["batch"].append(t / len(qs))
                _, t = cpu(lambda: [ret.retrieve([q], **kw) for q in qt])
                times[lib][name]["call"].append(t / len(qs))
                if lib == "bm25s-numba" or (lib == "bm25s-numpy" and not have_numba):
                    answers["bm25s"][name] = batch
        log(f"round {rnd + 1}/{rounds}: " + ", ".join(
            f"{lib} {name} {1e6 * t[name]['call'][-1]:.0f} us/query" for lib, t in times.items() for name in sets
            if t[name]["call"]))

    for lib, per_set in times.items():
        r = libs[lib]
        r["sets"] = {}
        for name, t in per_set.items():
            entry = {kind: spread([1e6 * x for x in v]) for kind, v in t.items() if v}
            r["sets"][name] = {f"us_per_query_{kind}": s for kind, s in entry.items()}
        # The title figures under the keys the report has always read.
        titles_call = r["sets"]["titles"].get("us_per_query_call")
        if titles_call:
            r["qps_cpu"] = 1e6 / titles_call["median"]
        titles_batch = r["sets"]["titles"].get("us_per_query_batch")
        if titles_batch:
            r["qps_batch_cpu"] = 1e6 / titles_batch["median"]

    # rank-bm25 on a spread-out subset of the titles, and our engine on that same subset.
    step = max(1, len(titles) // rank_bm25_queries)
    subset = tokens["titles"][::step][:rank_bm25_queries]

    def okapi_top(q):
        s = okapi.get_scores(q)
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top])]

    _, t = cpu(lambda: [okapi_top(q) for q in subset])
    libs["rank-bm25"].update({"qps_cpu": len(subset) / t, "queries": len(subset)})
    sub_titles = titles[::step][:rank_bm25_queries]
    _, t = cpu(lambda: [query([], q, K) for q in sub_titles])
    libs["morvalen"]["qps_cpu_rank_bm25_subset"] = len(sub_titles) / t
    log(f"rank-bm25: {libs['rank-bm25']['qps_cpu']:.1f} q/s over {len(subset)} queries")

    # --- agreement with bm25s (its scores; its backends share the index maths)
    ret = retrievers["bm25s-numpy"]
    res["agreement_by_set"] = {}
    for name in sets:
        batch = answers["bm25s"][name]
        agree = {"valid_top10": 0, "same_ids_same_order": 0, "same_id_set": 0, "no_match": 0, "failures": []}
        for qi, (q, mine) in enumerate(zip(tokens[name], answers["morvalen"][name])):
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
                agree["failures"].append({"query": sets[name][qi], "ours": mine, "bm25s": theirs,
                                          "bm25s_scores_of_ours": scores[mine].tolist(),
                                          "best_scores": want.tolist()})
        agree["queries"] = len(sets[name])
        res["agreement_by_set"][name] = agree
        log(f"agreement ({name}): {agree['valid_top10']}/{len(sets[name])} valid top-10 lists, "
            f"{agree['same_ids_same_order']} identical to bm25s's lists")
    res["agreement"] = res["agreement_by_set"]["titles"]

    # --- the pruned search against the exhaustive one, in the C++ benchmark program
    res["pruning"] = lexical_bench(paragraphs, sets, rounds)
    # The fused query asks the index for 2 x top_k hits: the same at k 20.
    res["pruning_k20"] = lexical_bench(paragraphs, sets, rounds, 2 * K)
    for name, r in res["pruning"]["sets"].items():
        log(f"pruning ({name}): {r['postings_exhaustive']:.0f} -> {r['postings_scored']:.0f} postings/query, "
            f"{r['identical_lists']}/{r['queries']} lists identical to the exhaustive search")
    res["versions"] = versions("bm25s", "rank-bm25", "numba", "numpy", "morvalen-py")
    return res


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rank-bm25-queries", type=int, default=200)
    ap.add_argument("--long-queries", type=int, default=2000)
    a = ap.parse_args()
    save_result("keyword-pydocs", run(a.rounds, a.rank_bm25_queries, a.long_queries))
