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

Ours, two ways: "morvalen" is the keyword call of the package, `Engine.search_text(texts, k=10)`,
timed one query per call and with all queries in one call (one thread), the peer of bm25s's
`retrieve`; "morvalen_py" is the exact module, which has no keyword-only call: its fused
`query([], text, 10)` asks the BM25 index for 20 hits and returns the first 10 in BM25 order
(information: it also fuses and walks the graph).

Agreement, per query: our list must be a valid BM25 top 10, that is, the bm25s scores of our ids,
in our order, must equal the 10 best bm25s scores within float rounding. This allows any order
among documents with equal scores and nothing else; every failure is listed in the result.

Pruning: build/bench/lexical_bench (built here when missing) runs both query sets on the same
documents with the pruned search and the exhaustive one, k = 10 and k = 20 (what the fused query
asks for): postings scored per query, time per query, whether every list is identical bit for
bit, and a workload alternating one ingest with one query.

Every timed step (tokenizing for the peers, indexing, answering) runs ROUNDS rounds
(common.ROUNDS), the libraries taking turns within each round, the order rotating from round
to round (bm25s's numpy backend and rank-bm25 answer in the first round only, being slow:
context figures, never ratios); figures are the median with the minimum and maximum over the
rounds.

Usage: keyword_bench.py [--rank-bm25-queries N] [--long-queries N]
"""

from __future__ import annotations

import argparse
import json
import random
import re
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from common import CACHE, ROOT, ROUNDS, WORK, Rounds, log, rss_bytes, save_result, spread, tokenize, versions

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


def lexical_bench(paragraphs: list[str], sets: dict[str, list[str]], k: int = K) -> dict:
    """Pruned against exhaustive search on the same data, from the C++ benchmark program."""
    build = ROOT / "build" / "bench"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DMORVALEN_BUILD_BENCH=ON",
                        "-DMORVALEN_BUILD_MODULE=OFF"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", "2", "--target", "lexical_bench"], check=True,
                   capture_output=True)
    # Files of this run alone, beside (not inside) this process's work directory.
    WORK.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="morvalen-keyword-", dir=WORK.parent) as tmp:
        texts = Path(tmp) / "texts.bin"
        texts.write_bytes(b"\0".join(p.encode() for p in paragraphs))
        args = [str(build / "lexical_bench"), "--texts", str(texts), "--k", str(k), "--rounds", str(ROUNDS)]
        for name, queries in sets.items():
            path = Path(tmp) / f"{name}.bin"
            path.write_bytes(b"\0".join(q.encode() for q in queries))
            args += ["--queries", f"{name}={path}"]
        run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"lexical_bench failed ({run.returncode}): {run.stderr.strip()}")
    return json.loads(run.stdout)


def run(rank_bm25_queries: int, long_count: int) -> dict:
    import bm25s
    import morvalen
    import morvalen_py
    import rank_bm25

    try:
        import numba  # noqa: F401  bm25s's compiled backend

        have_numba = True
    except ImportError:
        have_numba = False

    data = json.loads((CACHE / "pydocs.json").read_text())
    paragraphs, titles = data["paragraphs"], data["titles"]
    sets = {"titles": titles, "long": long_queries(paragraphs, long_count)}
    n = len(paragraphs)
    log(f"pydocs: {n} paragraphs, {len(titles)} titles, {len(sets['long'])} long queries, {ROUNDS} rounds")
    res: dict = {"documents": n, "queries": len(titles), "k": K,
                 "query_sets": {name: len(qs) for name, qs in sets.items()},
                 "long_query_examples": sets["long"][:5], "libraries": {}}

    # Python tokenization, which bm25s and rank-bm25 need and our engine does inside ingest.
    rounds = Rounds()
    for _ in rounds:
        corpus_tokens = rounds.time(("python", "tokenize"), lambda: [tokenize(p) for p in paragraphs])
    tokens = {name: [tokenize(q) for q in qs] for name, qs in sets.items()}
    res["python_tokenize_s"] = spread(rounds.cpu[("python", "tokenize")])
    res["terms"] = sum(map(len, corpus_tokens))
    log(f"Python tokenization: {res['python_tokenize_s']['median']:.2f} CPU s ({res['terms']} terms)")

    backends = ["numpy"] + (["numba"] if have_numba else [])
    step = max(1, len(titles) // rank_bm25_queries)
    subset = tokens["titles"][::step][:rank_bm25_queries]
    sub_titles = titles[::step][:rank_bm25_queries]
    kw = dict(k=K, n_threads=0, show_progress=False)
    mem: dict = {}

    def build_ours():
        e = morvalen.Engine(1, threads=1)
        e.add(texts=paragraphs)
        return e

    def build_exact():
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

    def ids_of(hits: tuple) -> list[list[int]]:
        ids, _ = hits
        return [[int(i) for i in row if i >= 0] for row in ids]

    # Every round indexes with each library in turn, then answers each query set with each in
    # turn, the order rotating from round to round. The last round's indexes and answers are kept.
    answers: dict = {"morvalen": {}, "morvalen_py": {}, "bm25s": {}}
    index_fns = {"morvalen": build_ours, "morvalen_py": build_exact, "rank-bm25": lambda: rank_bm25.BM25Okapi(
        corpus_tokens, k1=1.5, b=0.75)}
    index_fns.update({f"bm25s-{b}": (lambda b=b: build_bm25s(b)) for b in backends})
    searchers = ["morvalen", "morvalen_py"] + [f"bm25s-{b}" for b in backends]
    for r in rounds:
        built: dict = {}  # the previous round's indexes go before the memory readings
        for lib in rounds.turns(list(index_fns), r):
            rss0 = rss_bytes()
            built[lib] = rounds.time((lib, "index"), index_fns[lib])
            mem.setdefault(lib, []).append((rss_bytes() - rss0) / n)
        engine, exact, okapi = built["morvalen"], built["morvalen_py"], built["rank-bm25"]
        retrievers = {b: built[f"bm25s-{b}"] for b in backends}

        search_text, query = engine.search_text, exact.query
        search_text(titles[:1], k=K)
        query([], titles[0], K)
        for ret in retrievers.values():
            ret.retrieve(tokens["titles"][:50], **kw)  # compiles the numba kernels
        for name, qs in sets.items():
            qt = tokens[name]
            for lib in rounds.turns(searchers, r):
                if lib == "morvalen":
                    # Timed like bm25s's calls: up to the arrays the call returns; their conversion
                    # to lists for the agreement check comes after.
                    calls = rounds.time(("morvalen", f"{name}_call"), lambda: [search_text(q, k=K) for q in qs])
                    answers["morvalen"][name] = [ids_of(hits)[0] for hits in calls]
                    answers["morvalen"][name + "_batch"] = ids_of(
                        rounds.time(("morvalen", f"{name}_batch"), lambda: search_text(qs, k=K)))
                elif lib == "morvalen_py":
                    answers["morvalen_py"][name] = rounds.time(
                        ("morvalen_py", f"{name}_call"), lambda: [[i for i, _ in query([], q, K)] for q in qs])
                else:
                    backend = lib.removeprefix("bm25s-")
                    if backend == "numpy" and r > 0:
                        continue
                    ret = retrievers[backend]
                    rounds.time((lib, f"{name}_call"), lambda: [ret.retrieve([q], **kw) for q in qt])
                    batch = rounds.time((lib, f"{name}_batch"), lambda: ret.retrieve(qt, **kw))
                    if backend == "numba" or not have_numba:
                        answers["bm25s"][name] = batch
        if r == 0:
            # rank-bm25 on a spread-out subset of the titles, and ours on that same subset
            rounds.time(("rank-bm25", "titles_call"), lambda: [okapi_top(okapi, q) for q in subset])
            rounds.time(("morvalen", "rank_bm25_subset"), lambda: [search_text(q, k=K) for q in sub_titles])
        log(f"round {r + 1} done")

    def rates(lib: str) -> dict:
        out: dict = {"mem_bytes_per_doc": spread(mem[lib])}
        out["docs_per_s"], out["docs_per_s_cpu"] = rounds.rates((lib, "index"), n)
        out["index_cpu_s"] = spread(rounds.cpu[(lib, "index")])
        out["sets"] = {}
        for name, qs in sets.items():
            count = len(subset) if lib == "rank-bm25" else len(qs)
            entry = {}
            for kind in ("call", "batch"):
                if (lib, f"{name}_{kind}") in rounds.cpu:
                    entry[f"qps_{kind}"], entry[f"qps_{kind}_cpu"] = rounds.rates((lib, f"{name}_{kind}"), count)
            if entry:
                out["sets"][name] = entry
        return out

    for lib in ["morvalen", "morvalen_py"] + [f"bm25s-{b}" for b in backends] + ["rank-bm25"]:
        res["libraries"][lib] = rates(lib)
    res["libraries"]["rank-bm25"]["queries"] = len(subset)
    _, res["libraries"]["morvalen"]["qps_cpu_rank_bm25_subset"] = rounds.rates(
        ("morvalen", "rank_bm25_subset"), len(sub_titles))
    for lib, r in res["libraries"].items():
        log(f"{lib}: index {r['docs_per_s_cpu']['median']:.0f} docs/CPU s, " + ", ".join(
            f"{name} {kind} {v[f'qps_{kind}_cpu']['median']:.0f} q/CPU s"
            for name, v in r["sets"].items() for kind in ("call", "batch") if f"qps_{kind}_cpu" in v))

    # --- agreement with bm25s (the numpy backend's scores; both backends share the index maths)
    ret = retrievers["numpy"]
    res["agreement_by_set"] = {}
    for name in sets:
        batch = answers["bm25s"][name]
        mine_all = answers["morvalen"][name]
        agree = {"queries": len(sets[name]), "valid_top10": 0, "same_ids_same_order": 0, "same_id_set": 0,
                 "no_match": 0, "failures": [],
                 "batch_equals_per_call": answers["morvalen"][name + "_batch"] == mine_all,
                 "morvalen_py_equals_morvalen": answers["morvalen_py"][name] == mine_all}
        for qi, (q, mine) in enumerate(zip(tokens[name], mine_all)):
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
        res["agreement_by_set"][name] = agree
        log(f"agreement ({name}): {agree['valid_top10']}/{agree['queries']} valid top-10 lists, "
            f"{agree['same_ids_same_order']} identical to bm25s's lists, {agree['same_id_set']} with the same ids; "
            f"batch = per call: {agree['batch_equals_per_call']}, morvalen_py = morvalen: "
            f"{agree['morvalen_py_equals_morvalen']}")

    # --- the pruned search against the exhaustive one, in the C++ benchmark program
    res["pruning"] = lexical_bench(paragraphs, sets)
    # The fused query asks the index for 2 x top_k hits: the same at k 20.
    res["pruning_k20"] = lexical_bench(paragraphs, sets, 2 * K)
    for name, r in res["pruning"]["sets"].items():
        log(f"pruning ({name}): {r['postings_exhaustive']:.0f} -> {r['postings_scored']:.0f} postings/query, "
            f"{r['identical_lists']}/{r['queries']} lists identical to the exhaustive search")
    res["versions"] = versions("bm25s", "rank-bm25", "numba", "numpy", "morvalen-py")
    return res


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--rank-bm25-queries", type=int, default=200)
    ap.add_argument("--long-queries", type=int, default=2000)
    a = ap.parse_args()
    save_result("keyword-pydocs", run(a.rank_bm25_queries, a.long_queries))
