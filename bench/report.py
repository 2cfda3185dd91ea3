"""Writes docs/benchmarks.md and its plots from the result files of the benchmark scripts.

Reads .cache/bench/results/{vector-fashion-mnist,vector-wordnet,keyword-pydocs,fused-wordnet}.json
(whichever exist) and bench/analysis.md (hand-written findings, included as they are).
"""

from __future__ import annotations

import json
import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from common import RESULTS, ROOT  # noqa: E402

DOCS = ROOT / "docs"
OURS = "morvalen"
RECALL_LEVELS = (0.90, 0.95, 0.98, 0.99)
COLORS = {"morvalen": "#d62728", "hnswlib": "#1f77b4", "faiss": "#2ca02c", "numpy-exact": "#7f7f7f"}


def load(name: str) -> dict | None:
    p = RESULTS / f"{name}.json"
    return json.loads(p.read_text()) if p.exists() else None


def fmt(x: float, digits: int = 3) -> str:
    """A number with `digits` significant digits, thousands separated."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    if x == 0:
        return "0"
    mag = int(math.floor(math.log10(abs(x))))
    dec = max(0, digits - 1 - mag)
    return f"{x:,.{dec}f}"


def ratio(x: float) -> str:
    return f"{x:.2f}x"


def table(header: list[str], rows: list[list]) -> str:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def qps_at_recall(sweep: list[dict], level: float) -> float | None:
    """QPS at a recall level, interpolating log QPS linearly in recall between the sweep points
    that bracket it; None when the sweep never reaches the level."""
    pts = sorted((p["recall"], p["cpu_qps"]) for p in sweep)
    if not pts or pts[-1][0] < level:
        return None
    if pts[0][0] >= level:
        return max(q for r, q in pts if r >= level)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= level <= r1:
            if r1 == r0:
                return max(q0, q1)
            w = (level - r0) / (r1 - r0)
            return math.exp(math.log(q0) + w * (math.log(q1) - math.log(q0)))
    return None


class Targets:
    def __init__(self) -> None:
        self.rows: list[list] = []

    def add(self, what: str, target: str, measured: str, met: bool | None) -> None:
        self.rows.append([what, target, measured, {True: "met", False: "**missed**", None: "n/a"}[met]])


def vector_section(res: dict, targets: Targets) -> str:
    ds, libs = res["dataset"], res["libraries"]
    ours, hn = libs.get(OURS), libs.get("hnswlib")
    lines = [f"### {ds}: {res['n']:,} vectors, dimension {res['dim']}, {res['queries']:,} queries\n"]
    rows = []
    for name, r in libs.items():
        rows.append([name, fmt(r["build_cpu_s"]), fmt(res["n"] / r["build_cpu_s"]), fmt(r["mem_bytes_per_element"], 4),
                     fmt(r["file_bytes"] / res["n"], 4), fmt(r["save_s"]), fmt(r["load_s"]),
                     "yes" if r["same_after_load"] else "**no**"])
    lines.append(table(["library", "build CPU s", "inserts/s", "memory B/element", "file B/element", "save s", "load s",
                        "same answers after load"], rows))
    lines.append("")
    efs = [p["ef"] for p in ours["sweep"]] if ours else []
    header = ["ef"] + [f"{n} recall" for n in libs if n != "numpy-exact"] + [f"{n} q/s" for n in libs if n != "numpy-exact"]
    if ours and hn:
        header.append("q/s vs hnswlib")
    rows, qps_ratios, wall_ratios = [], [], []
    for i, ef in enumerate(efs):
        row = [ef]
        row += [f"{libs[n]['sweep'][i]['recall']:.4f}" for n in libs if n != "numpy-exact"]
        row += [fmt(libs[n]["sweep"][i]["cpu_qps"]) for n in libs if n != "numpy-exact"]
        if ours and hn:
            q = ours["sweep"][i]["cpu_qps"] / hn["sweep"][i]["cpu_qps"]
            wall_ratios.append(ours["sweep"][i]["qps"] / hn["sweep"][i]["qps"])
            qps_ratios.append(q)
            row.append(ratio(q))
        rows.append(row)
    lines.append("Recall@10 and queries per CPU second (one query per call) over the sweep of ef:\n")
    lines.append(table(header, rows))
    if "numpy-exact" in libs:
        ex = libs["numpy-exact"]["sweep"][0]
        lines.append(f"\nExact NumPy scan (one matrix-vector product per query, over {ex.get('queries', res['queries']):,} "
                     f"queries): recall {ex['recall']:.4f} at {fmt(ex['cpu_qps'])} q/s.")
    if wall_ratios:
        lines.append(f"By elapsed time instead of CPU time, our q/s against hnswlib's ranges from "
                     f"{ratio(min(wall_ratios))} to {ratio(max(wall_ratios))} over the sweep.")
    if ours and hn:
        rows = []
        for level in RECALL_LEVELS:
            vals = {n: qps_at_recall(libs[n]["sweep"], level) for n in libs if n != "numpy-exact"}
            r = vals[OURS] / vals["hnswlib"] if vals[OURS] and vals["hnswlib"] else None
            rows.append([f"{level:.2f}"] + [fmt(v) if v else "not reached" for v in vals.values()]
                        + [ratio(r) if r else "n/a"])
        lines.append("\nQueries per CPU second at equal recall@10 (interpolated between sweep points):\n")
        lines.append(table(["recall"] + [f"{n} q/s" for n in libs if n != "numpy-exact"] + ["ours vs hnswlib"], rows))
        build = hn["build_cpu_s"] / ours["build_cpu_s"]
        mem = ours["mem_bytes_per_element"] / hn["mem_bytes_per_element"]
        targets.add(f"{ds}: vector q/s at equal ef vs hnswlib", ">= 1.2x at every ef",
                    f"{ratio(min(qps_ratios))} to {ratio(max(qps_ratios))}", min(qps_ratios) >= 1.2)
        targets.add(f"{ds}: build speed vs hnswlib", ">= 1.0x", ratio(build), build >= 1.0)
        targets.add(f"{ds}: memory per element vs hnswlib", "<= 1.2x", ratio(mem), mem <= 1.2)
        r95 = [qps_at_recall(libs[n]["sweep"], 0.95) for n in (OURS, "hnswlib")]
        targets.add(f"{ds}: q/s at recall 0.95 vs hnswlib (information)", "-",
                    ratio(r95[0] / r95[1]) if all(r95) else "not reached", None)
    png = f"vector-{ds}.png"
    plot_vector(res, DOCS / png)
    lines.append(f"\n![recall against queries per second, {ds}]({png})\n")
    return "\n".join(lines)


def plot_vector(res: dict, path: Path) -> None:
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=110)
    for name, r in res["libraries"].items():
        xs = [p["recall"] for p in r["sweep"]]
        ys = [p["cpu_qps"] for p in r["sweep"]]
        style = dict(marker="o" if len(xs) > 1 else "*", markersize=5 if len(xs) > 1 else 12)
        ax.plot(xs, ys, label=name, color=COLORS.get(name), **style)
        if len(xs) > 1:
            for p in r["sweep"][:: max(1, len(xs) // 4)]:
                ax.annotate(str(p["ef"]), (p["recall"], p["cpu_qps"]), fontsize=7, xytext=(3, 3), textcoords="offset points")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per CPU second (one per call)")
    ax.set_title(f"{res['dataset']}: {res['n']:,} x {res['dim']}, M {res['M']}, ef_construction {res['ef_construction']}")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def graph_section(graphs: list[dict]) -> str:
    rows = []
    for g in graphs:
        for name in (OURS, "hnswlib"):
            r = g[name]
            rows.append([g["dataset"], name, f"{r['layer0_mean_list']:.1f}", f"{r['layer0_full_lists']:.3f}",
                         f"{r['layer0_never_linked']:,}",
                         f"{r['layer0_reachable_from_entry']:,} ({r['layer0_reachable_from_entry'] / r['n']:.1%})"])
    return ("### Shape of the layer-0 graph (bench/graph_reach.py)\n\n"
            "The same vectors, M 16, ef_construction 200. A layer-0 search only reaches elements that a walk along "
            "the links can reach, so the unreachable share caps recall whatever ef is.\n\n"
            + table(["data", "library", "mean list length", "share of full lists", "never linked to",
                     "reachable from the entry point"], rows) + "\n")


def keyword_section(res: dict, targets: Targets) -> str:
    libs = res["libraries"]
    ours = libs[OURS]
    sets = res.get("query_sets", {"titles": res["queries"]})
    lines = [f"Documents: {res['documents']:,} paragraphs ({res['terms']:,} terms); queries: "
             + ", ".join(f"{n:,} {name}" for name, n in sets.items())
             + " (titles: the distinct section titles; long: the first 5 to 12 words of documentation sentences, "
             "stop words kept). Python tokenization of the corpus for the peers: "
             f"{fmt(res['python_tokenize_s'])} s (not counted in their indexing time; our indexing includes "
             "tokenizing).\n"]
    if "rounds" in res:
        lines.append(f"Top {res.get('k', 10)}, CPU time, {res['rounds']} interleaved rounds (bm25s's numpy backend "
                     f"and rank-bm25 in the first only); medians with the min-max range; commit `{res['commit']}`.\n")
    rows = []
    for name, r in libs.items():
        batch = fmt(r["qps_batch_cpu"]) if "qps_batch_cpu" in r else "-"
        nq = r.get("queries", res["queries"])
        call = f"{fmt(r['qps_cpu'])} ({nq:,} queries)" if "qps_cpu" in r else "-"
        rows.append([name, fmt(r["index_cpu_s"]), fmt(r["docs_per_s_cpu"]), fmt(r["mem_bytes_per_doc"], 4),
                     call, batch])
    lines.append(table(["library", "index CPU s", "docs/s", "memory B/doc", "q/s (titles), one per call",
                        "q/s (titles), one batch call"], rows))

    def us(r: dict, name: str, kind: str) -> dict | None:
        return r.get("sets", {}).get(name, {}).get(f"us_per_query_{kind}")

    if any("sets" in r for r in libs.values()):
        rows = []
        for lib, r in libs.items():
            for name in sets:
                for kind in ("call", "batch"):
                    v = us(r, name, kind)
                    if v:
                        rows.append([lib, name, "one per call" if kind == "call" else "one batch call",
                                     f"{fmt(v['median'])} ({fmt(v['min'])}-{fmt(v['max'])})"])
        lines.append("\nCPU microseconds per query, median (min-max over the rounds):\n")
        lines.append(table(["library", "queries", "how", "us/query"], rows))

    bm = {n: r for n, r in libs.items() if n.startswith("bm25s")}
    best_index = max(bm.items(), key=lambda kv: kv[1]["docs_per_s_cpu"])
    rows = []
    ratios: dict = {}
    for name in sets:
        mine = us(ours, name, "call") or ({"median": 1e6 / ours["qps_cpu"]} if name == "titles" else None)
        if not mine:
            continue
        for n, r in bm.items():
            for kind in ("call", "batch"):
                theirs = us(r, name, kind)
                if theirs is None and name == "titles":
                    key = "qps_cpu" if kind == "call" else "qps_batch_cpu"
                    theirs = {"median": 1e6 / r[key]} if key in r else None
                if theirs:
                    x = theirs["median"] / mine["median"]
                    ratios[(name, n, kind)] = x
                    rows.append([f"{name}: us/query vs {n} ({'one query per call' if kind == 'call' else 'its batch call'})",
                                 ratio(x)])
    if "rank-bm25" in libs:
        rows.append(["titles: q/s vs rank-bm25 (same query subset)",
                     ratio(ours["qps_cpu_rank_bm25_subset"] / libs["rank-bm25"]["qps_cpu"])])
    rows += [[f"indexing docs/s vs {n}", ratio(ours["docs_per_s_cpu"] / r["docs_per_s_cpu"])] for n, r in bm.items()]
    lines.append("\nRatios (ours one query per call / peer; above 1 means we are faster):\n")
    lines.append(table(["comparison", "ratio"], rows))

    pruning = res.get("pruning")
    if pruning:
        rows = []
        runs = [p for p in (pruning, res.get("pruning_k20")) if p]
        for name, r, k in [(name, r, p["k"]) for p in runs for name, r in p["sets"].items()]:
            pr, ex, mx = r["us_pruned"], r["us_exhaustive"], r["mixed"]
            rows.append([f"{name}, k {k}", fmt(r["postings_exhaustive"]), fmt(r["postings_scored"]),
                         f"{fmt(sorted(pr)[len(pr) // 2])} ({fmt(min(pr))}-{fmt(max(pr))})",
                         f"{fmt(sorted(ex)[len(ex) // 2])} ({fmt(min(ex))}-{fmt(max(ex))})",
                         f"{r['identical_lists']:,} / {r['queries']:,}",
                         f"{fmt(mx['us_pruned'])} / {fmt(mx['us_exhaustive'])} us, "
                         f"{fmt(mx['postings_scored'])} / {fmt(mx['postings_exhaustive'])} postings"])
        lines.append("\nPruned against exhaustive search inside the index (bench/lexical_bench, same documents; "
                     "the fused query asks for k 20): postings whose contribution is computed per query, CPU us per "
                     "query, lists "
                     "identical bit for bit, and a workload alternating one ingest with one query (pruned / "
                     "exhaustive, per ingest-and-query pair), starting from nine tenths of the paragraphs:\n")
        lines.append(table(["queries", "postings exhaustive", "postings pruned", "us pruned", "us exhaustive",
                            "identical lists", "mixed workload"], rows))

    for name in sets:
        a = res.get("agreement_by_set", {}).get(name) or (res["agreement"] if name == "titles" else None)
        if not a:
            continue
        nq = a.get("queries", res["queries"])
        lines.append(
            f"\nAgreement with bm25s ({name}, same terms, same formula): on {a['valid_top10']:,} of {nq:,} queries "
            "our top 10 is a valid BM25 top 10 (the bm25s scores of our ids, in our order, equal the 10 best bm25s "
            f"scores within float rounding). {a['same_ids_same_order']:,} lists are identical to bm25s's, "
            f"{a['same_id_set']:,} hold the same ids; every other difference is an order among equal scores "
            "(short paragraphs often tie), which neither side defines the same way: we order equal scores by "
            "ascending id, bm25s by its partial sort.")
        if a["failures"]:
            lines.append(f"\n**{len(a['failures'])} disagreements** (first shown):\n\n```\n"
                         f"{json.dumps(a['failures'][0], indent=1)}\n```")

    goal = {"titles": 2.0, "long": 1.5}
    for (name, n, kind), x in ratios.items():
        if n != "bm25s-numba" and not (n == "bm25s-numpy" and "bm25s-numba" not in bm):
            continue
        target = goal.get(name)
        targets.add(f"keyword {name} vs {n} ({'one query per call' if kind == 'call' else 'its batch call'})",
                    f">= {target}x" if target else "-", ratio(x), x >= target if target else None)
    r = ours["qps_cpu"] / bm["bm25s-numpy"]["qps_cpu"] if "bm25s-numpy" in bm and "qps_cpu" in bm["bm25s-numpy"] else None
    if r:
        targets.add("keyword q/s vs bm25s (default numpy backend, one per call)", ">= 2x", ratio(r), r >= 2)
    if "rank-bm25" in libs:
        r = ours["qps_cpu_rank_bm25_subset"] / libs["rank-bm25"]["qps_cpu"]
        targets.add("keyword q/s vs rank-bm25", ">= 100x", ratio(r), r >= 100)
    r = ours["docs_per_s_cpu"] / best_index[1]["docs_per_s_cpu"]
    targets.add(f"keyword indexing vs bm25s ({best_index[0]}, pre-tokenized)", ">= 1.0x", ratio(r), r >= 1.0)
    for name in sets:
        a = res.get("agreement_by_set", {}).get(name) or (res["agreement"] if name == "titles" else None)
        if a:
            nq = a.get("queries", res["queries"])
            targets.add(f"keyword top-10 agreement with bm25s ({name})", "every query",
                        f"{a['valid_top10']:,} / {nq:,}", a["valid_top10"] == nq)
    if pruning:
        for name, r in pruning["sets"].items():
            targets.add(f"keyword top-10 identical to the exhaustive search ({name})", "every query",
                        f"{r['identical_lists']:,} / {r['queries']:,}", r["identical_lists"] == r["queries"])
        if "pruning_k20" in res:
            for name, r in res["pruning_k20"]["sets"].items():
                targets.add(f"keyword top-20 identical to the exhaustive search ({name})", "every query",
                            f"{r['identical_lists']:,} / {r['queries']:,}",
                            r["identical_lists"] == r["queries"])
    return "\n".join(lines)


def fused_section(res: dict, targets: Targets) -> str:
    libs = res["libraries"]
    ours = libs[OURS]
    lines = [f"Documents: {res['documents']:,} WordNet synsets with text and embedding; queries: usage examples "
             f"({res['queries']:,} for us, the first {max(r['queries'] for r in libs.values() if r is not ours):,} "
             "for the peers).\n" if len(libs) > 1 else ""]
    rows = []
    for name, r in libs.items():
        rows.append([name, fmt(r["ingest_cpu_s"]), fmt(r["cpu_mean_ms"]), fmt(r["mean_ms"]), fmt(r["p50_ms"]), fmt(r["p99_ms"]),
                     fmt(r["file_bytes"] / 2**20), fmt(r["load_s"]), fmt(r["load_first_query_s"]),
                     f"{r['own_synset_in_top10']:.3f}", f"{r['same_after_load']:.2f} / {r['overlap_after_load']:.2f}"])
    lines.append(table(["library", "ingest CPU s", "CPU ms/query", "mean ms/query", "p50 ms", "p99 ms", "on disk MiB", "load s",
                        "load + first query s", "own synset in top 10", "after reopening: same lists / same ids"], rows))
    rows = []
    for name, r in libs.items():
        if name == OURS:
            continue
        lat = r["cpu_mean_ms"] / r["ours_cpu_mean_ms_same_queries"]
        rows.append([name, ratio(lat), ratio(r["ingest_cpu_s"] / ours["ingest_cpu_s"]),
                     ratio(r["load_first_query_s"] / ours["load_first_query_s"]), f"{r['overlap_with_ours']:.2f}"])
        targets.add(f"fused query latency vs {name}", ">= 20x lower", ratio(lat), lat >= 20)
    if rows:
        lines.append("\nRatios (peer / ours; above 1 means we are faster), and the share of our top 10 that the peer also returns:\n")
        lines.append(table(["peer", "query latency", "ingest time", "load + first query", "overlap of top 10"], rows))
    reload = ours["ingest_cpu_s"] / ours["load_cpu_s"]
    lines.append(f"\nSnapshot: saving took {fmt(ours['save_s'])} s; loading it takes {fmt(ours['load_cpu_s'])} CPU s "
                 f"against {fmt(ours['ingest_cpu_s'])} CPU s to ingest the same chunks again: {ratio(reload)} faster "
                 f"(elapsed: {fmt(ours['load_s'])} s against {fmt(ours['ingest_s'])} s).")
    targets.add("snapshot load vs re-ingest (fused data)", ">= 50x faster", ratio(reload), reload >= 50)
    return "\n".join(lines)


def summary_plot(kw: dict | None, fused: dict | None, path: Path) -> bool:
    panels = [p for p in (kw, fused) if p]
    if not panels:
        return False
    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4), dpi=110, squeeze=False)
    i = 0
    if kw:
        ax = axes[0][i]
        names = list(kw["libraries"])
        vals = [kw["libraries"][n]["qps_cpu"] for n in names]
        ax.bar(names, vals, color=[COLORS.get(n, "#9467bd") for n in names])
        ax.set_yscale("log")
        ax.set_ylabel("queries per CPU second (one per call)")
        ax.set_title(f"keyword: {kw['documents']:,} Python doc paragraphs")
        ax.tick_params(axis="x", labelrotation=20)
        i += 1
    if fused:
        ax = axes[0][i]
        names = list(fused["libraries"])
        vals = [fused["libraries"][n]["cpu_mean_ms"] for n in names]
        ax.bar(names, vals, color=[COLORS.get(n, "#9467bd") for n in names])
        ax.set_yscale("log")
        ax.set_ylabel("CPU ms per fused query")
        ax.set_title(f"fused dense + keyword (RRF): {fused['documents']:,} WordNet synsets")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def main() -> None:
    DOCS.mkdir(exist_ok=True)
    targets = Targets()
    parts = []
    results = [r for r in (load("vector-fashion-mnist"), load("vector-wordnet"), load("keyword-pydocs"), load("fused-wordnet")) if r]
    if not results:
        raise SystemExit("no results yet: run the benchmark scripts first")
    m = results[0]["machine"]
    vec = [r for r in results if "dataset" in r]
    kw, fused = load("keyword-pydocs"), load("fused-wordnet")
    if vec:
        parts.append("## Vector search\n")
        parts.append("Peers: hnswlib (`space='cosine'`) and faiss `IndexHNSWFlat` (inner product on unit vectors), "
                     "both with M 16 and ef_construction 200 on one thread, and an exact NumPy scan. Every library "
                     "answers one query per call from Python. Memory is the growth of the process's resident set "
                     "across the build (after a collection and `malloc_trim`), divided by the number of vectors; "
                     "the file column is the saved index's size per vector. Recall@10 counts a returned vector as "
                     "correct when it is one of the 10 exact neighbours or at least as similar as the 10th.\n")
        for r in vec:
            parts.append(vector_section(r, targets))
    graphs = [g for g in (load("graph-fashion-mnist"), load("graph-wordnet")) if g]
    if graphs:
        parts.append(graph_section(graphs))
    if kw:
        parts.append("## Keyword search (BM25)\n")
        parts.append(keyword_section(kw, targets))
    if fused:
        parts.append("\n## Fused retrieval (dense + keyword, Reciprocal Rank Fusion)\n")
        parts.append(fused_section(fused, targets))
    if summary_plot(kw, fused, DOCS / "keyword-fused.png"):
        parts.append("\n![keyword queries per second and fused query latency](keyword-fused.png)\n")
    vers = {}
    for r in results:
        vers.update(r.get("versions", {}))
    head = [
        "# Benchmarks\n",
        "Generated by `make bench` (bench/report.py) from one run on the machine below. Every comparison runs "
        "this engine and its peers in one process, pinned to one core, so each figure reads as a ratio. "
        "Speeds are given per second of the process's CPU time (all its threads, user and system): the "
        "machine is shared, and CPU time leaves out the time spent waiting for the core, which elapsed time "
        "does not. Elapsed times are kept beside them in the result files under .cache/bench/results, and "
        "the tables give them where they matter. Index files are written to and read from a RAM file "
        "system (/dev/shm), so save and load times measure the libraries rather than the disk.\n",
        table(["", ""], [["CPU", f"{m['cpu']} ({', '.join(m['simd'])})"], ["cores used", "1 (`taskset -c 0`, one thread per library)"],
                         ["date", m["date"]], ["Python", m["python"]],
                         ["versions", ", ".join(f"{k} {v}" for k, v in sorted(vers.items()))]]),
        "\n## Targets\n",
        table(["what", "target", "measured", ""], targets.rows),
        "",
    ]
    analysis = ROOT / "bench" / "analysis.md"
    tail = ["\n" + analysis.read_text().strip() + "\n"] if analysis.exists() else []
    (DOCS / "benchmarks.md").write_text("\n".join(head + parts + tail) + "\n")
    print(f"wrote {DOCS / 'benchmarks.md'}")


if __name__ == "__main__":
    main()
