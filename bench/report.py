"""Writes docs/benchmarks.md and its plots from the result files of the benchmark scripts.

Reads .cache/bench/results/*.json and bench/analysis.md. The report is made only from result
files of one commit and one `make bench` invocation (their provenance records both): a mix
is refused, unless --allow-mixed is given, which lists the mix in a warning at the top. Every
figure in the report comes from the result files; analysis.md is prose that explains them and
may name no number outside `code` (checked here), so that no hand-written figure can go stale.

Figures are medians over the rounds of each measurement with the minimum and maximum in
brackets. A ratio is the median of the per-round ratios (both sides measured in the same
round), with their range; a figure at a recall level is interpolated on each round's own
sweep, and its median is the median of those. A target is met only when every round meets it;
"unclear" when some rounds do, "missed" when none does. Libraries that nobody would pick for
speed appear in a context table, with their figures and no ratios. The result files read are
copied to docs/results/bench/, beside the report.

Usage: report.py [--allow-mixed]
"""

from __future__ import annotations

import argparse
import calendar
import json
import math
import re
import shutil
import time
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from common import RESULTS, ROOT, git_state, ratio_rounds, rounds_at_recall, spread, verdict  # noqa: E402

DOCS = ROOT / "docs"
RECALL_LEVELS = (0.90, 0.95, 0.98, 0.99)
DATASETS = ("fashion-mnist", "wordnet")
# Result files of one complete `make bench`, in report order.
EXPECTED = [f"vector-{d}" for d in DATASETS] + [f"vector-{d}-ordinary-pages" for d in DATASETS] + \
           [f"graph-{d}" for d in DATASETS] + \
           [f"threads-{d}" for d in DATASETS] + ["ingest", "keyword-pydocs", "fused-wordnet", "quality-pydocs"]
COLORS = {"morvalen_py": "#d62728", "morvalen-closest": "#ff9896", "morvalen-diverse": "#8c564b",
          "morvalen-diverse-parallel": "#e377c2", "hnswlib": "#1f77b4", "faiss": "#2ca02c", "numpy-exact": "#7f7f7f",
          "morvalen": "#8c564b", "glue": "#1f77b4", "qdrant-local": "#9467bd", "lancedb": "#17becf",
          "bm25s-numpy": "#aec7e8", "bm25s-numba": "#1f77b4", "rank-bm25": "#7f7f7f"}
OURS_DIVERSE = "morvalen-diverse"


# ------------------------------------------------------------------------------ formatting

def fmt(x: float | None, digits: int = 3) -> str:
    """A number with `digits` significant digits, thousands separated."""
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "n/a"
    if x == 0:
        return "0"
    mag = int(math.floor(math.log10(abs(x))))
    dec = max(0, digits - 1 - mag)
    return f"{x:,.{dec}f}"


def med(s: dict, scale: float = 1.0, digits: int = 3) -> str:
    """median [min-max] of a spread."""
    return f"{fmt(s['median'] * scale, digits)} [{fmt(s['min'] * scale, digits)}–{fmt(s['max'] * scale, digits)}]"


def inv(s: dict, num: float = 1.0) -> dict:
    """The spread of num / x (a time turned into a rate)."""
    return {"median": num / s["median"], "min": num / s["max"], "max": num / s["min"],
            "rounds": [num / x for x in s.get("rounds", [])]}


def ratio(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.2f}x"


def per_round(num: dict | None, den: dict | None) -> dict | None:
    """The spread of per-round ratios of two spreads measured in the same rounds, or None."""
    a, b = (num or {}).get("rounds"), (den or {}).get("rounds")
    if not a or not b or len(a) != len(b):
        return None
    return ratio_rounds(a, b)


def rcell(r: dict | None) -> str:
    """A ratio as the report writes it: the median of the per-round ratios [their range]."""
    return "n/a" if r is None else f"{r['median']:.2f}x [{r['min']:.2f}–{r['max']:.2f}]"


def pct(x: float) -> str:
    return f"{100 * x:.0f}%" if x >= 0.1 else f"{100 * x:.1f}%"


def table(header: list[str], rows: list[list]) -> str:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


class Spreads:
    """Relative spread (max - min) / median of every timed measurement shown, for the summary."""

    def __init__(self) -> None:
        self.items: dict[str, list[tuple[float, str]]] = {}

    def add(self, what: str, s: dict, group: str = "one-thread") -> dict:
        if s and s.get("median"):
            self.items.setdefault(group, []).append(((s["max"] - s["min"]) / s["median"], what))
        return s


SPREADS = Spreads()


@dataclass(frozen=True)
class Target:
    """A target as the report writes it, and its test of the measured value."""

    text: str
    test: Callable[[Any], bool] = bool  # a condition's value is whether it holds


def at_least(x: float, unit: str = "x") -> Target:
    return Target(f">= {x}{unit}", lambda v: v >= x)


def at_most(x: float, unit: str = "x") -> Target:
    return Target(f"<= {x}{unit}", lambda v: v <= x)


# Every target of the report, in one table; the sections name them by key. Libraries nobody
# would pick for speed (rank-bm25, bm25s's numpy backend, qdrant-client's local mode, lancedb
# without a vector index) set no target: they are in the context table.
TARGETS = {
    "vector_qps": at_least(1.2),  # q/s at recall 0.95, morvalen diverse vs hnswlib, one thread
    "vector_build": at_least(1.0),  # build speed vs hnswlib, one thread
    "vector_memory": at_most(1.2),  # memory per element vs hnswlib
    "vector_recall": at_least(0.99, unit=""),  # recall@10 of morvalen diverse at some ef <= 100
    "vector_reachable": Target("every element"),  # of layer 0, from the entry point
    "parallel_build_scaling": at_least(1.7),  # 2 threads vs 1
    "parallel_build_bytes": Target("identical"),  # snapshots of 1 and 2 threads
    "parallel_build_vs_hnswlib": at_least(1.0),  # both with 2 threads
    "batch_query_scaling": at_least(1.8),  # 2 threads vs 1, recall 0.95
    "keyword_titles": at_least(2.0),  # q/s vs the best bm25s backend
    "keyword_long": at_least(1.5),
    "keyword_indexing": at_least(1.0),  # vs bm25s (numba backend), pre-tokenized
    "keyword_agreement": Target("every query"),  # top 10 as bm25s's
    "keyword_pruned_identical": Target("every query"),  # as the exhaustive search
    "fused_identical": Target("every such query"),  # as the glue's where both input lists agree
    "snapshot_load": at_least(50, unit="x faster"),  # load vs re-ingest
}


VERDICTS = {"met": "met", "unclear": "**unclear** (some rounds meet it, some do not)", "missed": "**missed**",
            None: "information"}


class Targets:
    def __init__(self) -> None:
        self.rows: list[list] = []
        self.context: list[list] = []

    def add(self, what: str, key: str, measured: str, value: Any) -> None:
        """A row for TARGETS[key]. value: the per-round values of a measured figure (a spread, or
        a list), each tested; or one value that does not change between rounds (a count, a
        condition); None (not measured) misses it."""
        target = TARGETS[key]
        if isinstance(value, dict):
            value = value["rounds"]
        rounds = value if isinstance(value, list) else None if value is None else [value]
        self._row(what, target.text, measured, verdict(rounds, target.test))

    def info(self, what: str, measured: str, note: str = "-") -> None:
        self._row(what, note, measured, None)

    def add_context(self, what: str, measured: str) -> None:
        """A figure of a library nobody would pick for speed: shown, never a ratio or a target."""
        self.context.append([what, measured])

    def _row(self, what: str, target: str, measured: str, met: str | None) -> None:
        self.rows.append([what, target, measured, VERDICTS[met]])


# ------------------------------------------------------------------------------ provenance

def load_results(allow_mixed: bool) -> tuple[dict, list[str]]:
    found = {p.stem: json.loads(p.read_text()) for p in sorted(RESULTS.glob("*.json"))}
    results = {name: found[name] for name in EXPECTED if name in found}
    warnings = []
    missing = [name for name in EXPECTED if name not in results]
    if missing:
        warnings.append("These result files are missing, so their sections are left out: " + ", ".join(missing) + ".")
    keys = {(r["provenance"]["commit"], r["provenance"]["run"]) for r in results.values() if "provenance" in r}
    unknown = [name for name, r in results.items() if "provenance" not in r]
    mixed = len(keys) > 1 or bool(unknown)
    if mixed:
        lines = [f"- {name}: commit {r['provenance']['commit'][:12]}, run {r['provenance']['run']}, "
                 f"{'with uncommitted changes' if r['provenance']['dirty'] else 'clean'}"
                 if "provenance" in r else f"- {name}: no provenance recorded" for name, r in results.items()]
        if not allow_mixed:
            sys.exit("report.py: the result files come from more than one commit or run; rerun `make bench`, "
                     "or pass --allow-mixed to write a report that says so:\n" + "\n".join(lines))
        warnings.append("**This report mixes result files of different commits or runs**, so its figures are not "
                        "comparable with each other:\n\n" + "\n".join(lines))
    dirty = sorted({f for r in results.values() if r.get("provenance", {}).get("dirty")
                    for f in r["provenance"].get("changed", [])})
    if dirty:
        warnings.append("The run measured a working tree that differed from its commit (" + ", ".join(dirty[:10]) + ").")
    if any(r.get("partial_base") for r in results.values()):
        warnings.append("Some vector results index only part of their data set (a quick check, `--base`).")
    return results, warnings


def provenance_section(results: dict) -> str:
    any_r = next(iter(results.values()))
    p, m = any_r["provenance"], any_r["machine"]
    rows = []
    for name, r in results.items():
        pr = r["provenance"]
        load = pr["load_1min"]
        rows.append([name, pr["started"], fmt(pr["seconds"] / 60, 2), ",".join(map(str, pr["cpus"])), pr["rounds"],
                     f"{load['median']:.1f} [{load['min']:.1f}–{load['max']:.1f}]"])
    first = min(r["provenance"]["started"] for r in results.values())
    # `make bench` names its run after the time it started (BENCH_RUN=make-bench-<UTC time>).
    make_minutes = None
    if p["run"].startswith("make-bench-"):
        t0 = calendar.timegm(time.strptime(p["run"].removeprefix("make-bench-"), "%Y%m%dT%H%M%SZ"))
        ends = [calendar.timegm(time.strptime(r["provenance"]["started"], "%Y-%m-%d %H:%M:%S UTC"))
                + r["provenance"]["seconds"] for r in results.values()]
        make_minutes = (max(ends) - t0) / 60
    total = sum(r["provenance"]["seconds"] for r in results.values())
    vers: dict = {}
    for r in results.values():
        vers.update(r.get("versions", {}))
    head = table(["", ""], [
        ["commit", f"`{p['commit']}`" + (" (working tree differed)" if p["dirty"] else " (clean working tree)")],
        ["run", f"`{p['run']}`, first script started {first}"],
        *([["report written by", f"bench/report.py of commit `{me['commit']}`"
                                 + (" (working tree differed)" if me["dirty"] else "")
                                 + " from these result files (the measuring code is that of the commit above)"]]
          if (me := git_state())["commit"] != p["commit"] or me["dirty"] else []),
        ["benchmark scripts", f"{fmt(total / 60, 3)} min in all (the table below)"],
        *([["`make bench`", f"{fmt(make_minutes, 3)} min from its start to the end of its last benchmark script, "
                            "data preparation and builds included"]] if make_minutes else []),
        ["machine", f"{m['cpu']} ({', '.join(m['simd'])}), {m['cores_visible']} cores visible, {m['memory_gib']} GiB, "
                    f"Linux {m['kernel']}, Python {m['python']}"],
        ["versions", ", ".join(f"{k} {v}" for k, v in sorted(vers.items()))],
    ])
    return (head + "\n\nEach script's start, duration, the cores it was pinned to, its rounds, and the 1-minute load "
            "average sampled every 5 s while it ran (median [min–max]; the machine has "
            f"{m['cores_visible']} cores, shared with other work). The one-thread scripts run one after another, each "
            "alone on one core with the other idle, so a load near 1 is this run's own; each compares its libraries in "
            "one process, taking turns within every round in an order that rotates from round to round, so both sides "
            "of a ratio share the conditions. The two-thread scripts run alone on both cores:\n\n"
            + table(["result file", "started", "minutes", "cores", "rounds", "load average"], rows))


# ------------------------------------------------------------------------------ vector search

def level_spread(sweep: list[dict], level: float, key: str = "cpu_qps"):
    """(kind, spread, detail) of q/s at a recall level: each round's sweep interpolated on its
    own (common.at_recall), the median of those per-round figures and their range."""
    kind, values, detail = rounds_at_recall(sweep, level, key)
    return kind, (spread(values) if values else None), detail


def level_cell(kind, s, detail, first_ef) -> str:
    if kind == "below":
        return f"not reached (best {detail:.4f})"
    if kind == "above":
        return f"{med(s)} † (ef {first_ef} gives {detail:.4f})"
    return med(s)


def vector_section(res: dict, graph: dict | None, targets: Targets) -> str:
    ds, libs = res["dataset"], res["libraries"]
    hn = libs.get("hnswlib")
    lines = [f"### {ds}: {res['n']:,} vectors, dimension {res['dim']}, {res['queries']:,} queries\n"]
    # builds
    rows = []
    for name, r in libs.items():
        build = r.get("build_cpu_s")
        if build and name != "numpy-exact":  # the exact scan's "build" is an array copy of milliseconds
            SPREADS.add(f"{ds} {name} build", build)
        rows.append([r["label"], med(build) if build else "loaded †", med(inv(build, res["n"])) if build else "-",
                     fmt(r["mem_bytes_per_element"]["median"], 4) if build else "-",
                     fmt(r["file_bytes"] / res["n"], 4), med(r["save_s"]), med(r["load_s"]),
                     "yes" if r["same_after_load"] else "**no**"])
    lines.append(table(["library", "build CPU s", "inserts per CPU s", "memory B/element", "file B/element",
                        "save s", "load s", "same answers after load"], rows))
    lines.append("\n† morvalen closest is morvalen_py's graph, loaded from its snapshot (a batch `add` writes the "
                 "same bytes; the tests check it), so it is not built again.\n")
    # equal recall
    sweeps = {n: r["sweep"] for n, r in libs.items() if n != "numpy-exact"}
    first_ef = res["efs"][0]
    rows, at95 = [], {}
    for level in RECALL_LEVELS:
        cells = {n: level_spread(s, level) for n, s in sweeps.items()}
        row = [f"{level:.2f}"] + [level_cell(*cells[n], first_ef) for n in sweeps]
        for ours in (OURS_DIVERSE, "morvalen_py"):
            for peer in ("hnswlib", "faiss"):
                a, b = cells.get(ours), cells.get(peer)
                if a and b and a[1] and b[1]:
                    mark = " †" if "above" in (a[0], b[0]) else ""
                    row.append(rcell(per_round(a[1], b[1])) + mark)
                else:
                    row.append("n/a")
        rows.append(row)
        at95[level] = cells
        for n, c in cells.items():
            if c[1]:
                SPREADS.add(f"{ds} {n} q/s at recall {level}", c[1])
    lines.append(f"Queries per CPU second at equal recall@10 (one query per call, one thread; median [min–max] over "
                 f"the rounds, each round's sweep interpolated on its own). † marks a sweep whose first point "
                 f"(ef = k = {first_ef}) is already above the level: its figure is the speed at that first point, "
                 f"at a higher recall, not a clamp; ratios with such a figure carry the mark too.\n")
    lines.append(table(["recall"] + [libs[n]["label"] for n in sweeps]
                       + ["diverse / hnswlib", "diverse / faiss", "morvalen_py / hnswlib", "morvalen_py / faiss"], rows))
    # targets from this section
    c95 = at95[0.95]
    d, h = c95.get(OURS_DIVERSE), c95.get("hnswlib")
    if d and h and d[1] and h[1]:
        r = per_round(d[1], h[1])
        targets.add(f"{ds}: q/s at recall 0.95, morvalen diverse vs hnswlib (one query per call, one thread)", "vector_qps",
                    rcell(r), r)
    else:
        targets.add(f"{ds}: q/s at recall 0.95, morvalen diverse vs hnswlib", "vector_qps", "not measurable", None)
    p = c95.get("morvalen_py")
    if p and h and p[1] and h[1]:
        targets.info(f"{ds}: q/s at recall 0.95, morvalen_py vs hnswlib", rcell(per_round(p[1], h[1])))
    elif p:
        targets.info(f"{ds}: q/s at recall 0.95, morvalen_py vs hnswlib",
                     f"morvalen_py does not reach 0.95 (best {p[2]:.4f})")
    # wall-clock check at 0.95
    dw = level_spread(sweeps[OURS_DIVERSE], 0.95, "qps") if OURS_DIVERSE in sweeps else (None, None, None)
    hw = level_spread(sweeps["hnswlib"], 0.95, "qps") if "hnswlib" in sweeps else (None, None, None)
    if dw[1] and hw[1]:
        lines.append(f"\nBy elapsed instead of CPU time, morvalen diverse against hnswlib at recall 0.95: "
                     f"{rcell(per_round(dw[1], hw[1]))}.")
    if hn:
        for name, label in ((OURS_DIVERSE, "morvalen diverse"), ("morvalen-diverse-parallel", "morvalen diverse, parallel build (1 thread)"),
                            ("morvalen_py", "morvalen_py")):
            if name not in libs or "build_cpu_s" not in libs[name]:
                continue
            b = per_round(hn["build_cpu_s"], libs[name]["build_cpu_s"])
            what, measured = f"{ds}: build speed, {label} vs hnswlib (one thread)", rcell(b)
            if name != "morvalen_py":
                targets.add(what, "vector_build", measured, b)
            else:
                targets.info(what, measured)
        for name, label in ((OURS_DIVERSE, "morvalen diverse"), ("morvalen_py", "morvalen_py")):
            if name in libs and "mem_bytes_per_element" in libs[name]:
                mem = per_round(libs[name]["mem_bytes_per_element"], hn["mem_bytes_per_element"])
                targets.add(f"{ds}: memory per element, {label} vs hnswlib", "vector_memory", rcell(mem), mem)
    if OURS_DIVERSE in libs and ds == "fashion-mnist":
        ok = [p for p in libs[OURS_DIVERSE]["sweep"] if p["recall"] >= 0.99 and p["ef"] <= 100]
        best = max(libs[OURS_DIVERSE]["sweep"], key=lambda p: p["recall"] if p["ef"] <= 100 else -1)
        targets.add(f"{ds}: morvalen diverse recall@10 at some ef <= 100", "vector_recall",
                    f"{ok[0]['recall']:.4f} at ef {ok[0]['ef']}" if ok else f"best {best['recall']:.4f} (ef {best['ef']})",
                    ok[0]["recall"] if ok else best["recall"] if best["ef"] <= 100 else None)
    if graph and "morvalen-diverse" in graph["graphs"]:
        for name, label in (("morvalen-diverse", "morvalen diverse"), ("morvalen-diverse-parallel", "morvalen diverse, parallel build")):
            g = graph["graphs"].get(name)
            if g:
                targets.add(f"{ds}: elements reachable from the entry point, {label}", "vector_reachable",
                            f"{g['layer0_reachable_from_entry']:,} of {g['n']:,}", g["layer0_reachable_from_entry"] == g["n"])
    # equal ef, information
    rows = []
    for i, ef in enumerate(res["efs"]):
        row = [ef] + [f"{sweeps[n][i]['recall']:.4f}" for n in sweeps] + [fmt(sweeps[n][i]["cpu_qps"]["median"]) for n in sweeps]
        if hn and OURS_DIVERSE in sweeps:
            row.append(rcell(per_round(sweeps[OURS_DIVERSE][i]["cpu_qps"], sweeps["hnswlib"][i]["cpu_qps"])))
        rows.append(row)
        for n in sweeps:
            SPREADS.add(f"{ds} {n} q/s at ef {ef}", sweeps[n][i]["cpu_qps"])
    same = all(p["same_every_round"] for s in sweeps.values() for p in s)
    lines.append(f"\nAt equal ef (information: equal ef means unequal recall): recall@10 and the median queries per CPU "
                 f"second. Every round returned {'the same answers' if same else '**different answers**'} at every ef.\n")
    lines.append(table(["ef"] + [f"{libs[n]['label']} recall" for n in sweeps] + [f"{libs[n]['label']} q/s" for n in sweeps]
                       + (["diverse / hnswlib q/s"] if hn and OURS_DIVERSE in sweeps else []), rows))
    if "numpy-exact" in libs:
        ex = libs["numpy-exact"]["sweep"][0]
        lines.append(f"\nExact NumPy scan (one matrix-vector product per query, {ex['queries']:,} queries): recall "
                     f"{ex['recall']:.4f} at {med(ex['cpu_qps'])} q/s.")
    png = f"vector-{ds}.png"
    plot_vector(res, DOCS / png)
    lines.append(f"\n![recall against queries per second, {ds}]({png})\n")
    return "\n".join(lines)


def huge_pages_section(pairs: list[tuple[dict, dict]]) -> str:
    """Our diverse row against hnswlib with huge pages (the default) and without."""
    rows = []
    for with_, without in pairs:
        for res, how in ((with_, "huge pages (default)"), (without, "ordinary pages (MORVALEN_HUGE_PAGES=0)")):
            libs = res["libraries"]
            if OURS_DIVERSE not in libs or "hnswlib" not in libs:
                continue
            row = [res["dataset"], how]
            for level in (0.95, 0.99):
                d = level_spread(libs[OURS_DIVERSE]["sweep"], level)
                h = level_spread(libs["hnswlib"]["sweep"], level)
                row.append(rcell(per_round(d[1], h[1])) if d[1] and h[1] else "n/a")
            row.append(rcell(per_round(libs["hnswlib"]["build_cpu_s"], libs[OURS_DIVERSE]["build_cpu_s"])))
            rows.append(row)
    return ("### Huge pages\n\nOur index asks the kernel to back its large arrays with huge pages; hnswlib's and "
            "faiss's get ordinary pages. To isolate that, vector_bench.py ran a second time with MORVALEN_HUGE_PAGES=0 "
            "(our allocator then asks for nothing, as the peers' do), with morvalen diverse and hnswlib taking turns "
            "in that process. Each ratio compares two libraries measured in the same process and rounds; the two "
            "rows of a data set come from two processes. Build speed: hnswlib's CPU seconds over ours (above 1 means "
            "we build faster).\n\n"
            + table(["data", "our pages", "q/s at 0.95, diverse / hnswlib", "q/s at 0.99, diverse / hnswlib",
                     "build speed, diverse / hnswlib"], rows) + "\n")


def plot_vector(res: dict, path: Path) -> None:
    fig, ax = plt.subplots(figsize=(8, 5), dpi=110)
    for name, r in res["libraries"].items():
        xs = np.array([p["recall"] for p in r["sweep"]])
        ys = np.array([p["cpu_qps"]["median"] for p in r["sweep"]])
        lo = ys - np.array([p["cpu_qps"]["min"] for p in r["sweep"]])
        hi = np.array([p["cpu_qps"]["max"] for p in r["sweep"]]) - ys
        style = dict(marker="o" if len(xs) > 1 else "*", markersize=4 if len(xs) > 1 else 12, capsize=2, linewidth=1.2)
        ax.errorbar(xs, ys, yerr=[lo, hi], label=r["label"], color=COLORS.get(name), **style)
        if len(xs) > 1:
            for p in r["sweep"][:: max(1, len(xs) // 4)]:
                ax.annotate(str(p["ef"]), (p["recall"], p["cpu_qps"]["median"]), fontsize=6, xytext=(3, 3),
                            textcoords="offset points", color=COLORS.get(name))
    for level in RECALL_LEVELS:
        ax.axvline(level, color="#cccccc", linewidth=0.8, linestyle=":")
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per CPU second (one per call, one thread)")
    rounds = len(next(iter(res["libraries"].values()))["sweep"][0]["cpu_qps"]["rounds"])
    ax.set_title(f"{res['dataset']}: {res['n']:,} x {res['dim']}, M {res['M']}, ef_construction {res['ef_construction']}; "
                 f"points: median, bars: min-max of {rounds} rounds", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def graph_section(graphs: list[dict]) -> str:
    rows = []
    labels = {"morvalen-closest": "morvalen closest (= morvalen_py)", "morvalen-diverse": "morvalen diverse",
              "morvalen-diverse-parallel": "morvalen diverse, parallel build", "hnswlib": "hnswlib"}
    for g in graphs:
        for name, r in g["graphs"].items():
            rows.append([g["dataset"], labels.get(name, name), f"{r['layer0_mean_list']:.1f}", f"{r['layer0_full_lists']:.3f}",
                         f"{r['layer0_never_linked']:,}",
                         f"{r['layer0_reachable_from_entry']:,} of {r['n']:,} ({r['layer0_reachable_from_entry'] / r['n']:.1%})"])
    return ("### Shape of the layer-0 graph (bench/graph_reach.py)\n\n"
            "The same vectors, M 16, ef_construction 200, built by the C++ program bench/vector/hnsw_graph_bench.cpp (ours) "
            "and by hnswlib. A layer-0 search only reaches elements that a walk along the links can reach from the "
            "entry point, so the unreachable share caps recall whatever ef is.\n\n"
            + table(["data", "graph", "mean list length", "share of full lists", "never linked to",
                     "reachable from the entry point"], rows) + "\n")


# ------------------------------------------------------------------------------ two threads

def threads_section(res: dict, targets: Targets) -> str:
    ds = res["dataset"]
    lines = [f"### {ds}: {res['n']:,} vectors, {res['queries']:,} queries in one call\n"]
    b = res["build"]
    rows = []
    for key, label in (("morvalen-1", "morvalen diverse, parallel build, 1 thread"),
                       ("morvalen-2", "morvalen diverse, parallel build, 2 threads"),
                       ("hnswlib-1", "hnswlib, 1 thread"), ("hnswlib-2", "hnswlib, 2 threads")):
        SPREADS.add(f"{ds} build {key}", b[key]["wall_s"], "two-thread section")
        rows.append([label, med(b[key]["wall_s"]), med(inv(b[key]["wall_s"], res["n"]))])
    ours_scale = per_round(b["morvalen-1"]["wall_s"], b["morvalen-2"]["wall_s"])
    hn_scale = per_round(b["hnswlib-1"]["wall_s"], b["hnswlib-2"]["wall_s"])
    vs_hn2 = per_round(b["hnswlib-2"]["wall_s"], b["morvalen-2"]["wall_s"])
    same = all(res["snapshots_identical"])
    lines.append("Build (elapsed seconds):\n")
    lines.append(table(["build", "elapsed s", "inserts/s"], rows))
    lines.append(f"\n2 threads against 1: ours {rcell(ours_scale)}, hnswlib {rcell(hn_scale)}. Ours with 2 threads "
                 f"against hnswlib with 2 threads: {rcell(vs_hn2)}. Snapshot bytes of the 1- and 2-thread builds: "
                 f"{'identical in every round' if same else '**different**'}"
                 f"{' (and the same in every round)' if res.get('snapshot_same_every_round') else ''}.\n")
    targets.add(f"{ds}: parallel build, 2 threads vs 1 thread", "parallel_build_scaling",
                f"{rcell(ours_scale)} (hnswlib's own: {rcell(hn_scale)})", ours_scale)
    targets.add(f"{ds}: parallel build snapshot bytes, 1 vs 2 threads", "parallel_build_bytes",
                "identical" if same else "different", same)
    targets.add(f"{ds}: parallel build with 2 threads vs hnswlib with 2 threads", "parallel_build_vs_hnswlib",
                rcell(vs_hn2), vs_hn2)
    mem = res.get("memory_read")
    if mem:
        one, two = mem["gb_per_s_1"], mem["gb_per_s_2"]
        SPREADS.add(f"{ds} memory reads 1 thread", one, "two-thread section")
        SPREADS.add(f"{ds} memory reads 2 threads", two, "two-thread section")
        lines.append(f"Memory reads, measured in the same run just before the batch search (each thread sums its own "
                     f"1 GiB array): 1 thread {med(one)} GB/s, 2 threads {med(two)} GB/s, "
                     f"{rcell(per_round(two, one))}. "
                     "This is the machine's ceiling for work limited by memory reads; a search whose vectors are far "
                     "larger than the caches reads much of what it visits from memory.\n")
    # batch search at equal recall
    labels = {"morvalen": "morvalen diverse (parallel build)", "hnswlib": "hnswlib", "faiss": "faiss"}
    rows, cells = [], {}
    for level in (0.90, 0.95, 0.99):
        row = [f"{level:.2f}"]
        for lib, sweep in res["batch"].items():
            for t in (1, 2):
                c = level_spread(sweep, level, f"qps_{t}")
                cells[(lib, t, level)] = c
                row.append(level_cell(*c, res["efs"][0]))
                if c[1]:
                    SPREADS.add(f"{ds} batch {lib} {t} threads at {level}", c[1], "two-thread section")
        rows.append(row)
    lines.append("Batch search (the whole query set in one call, k 10), queries per second of elapsed time at equal "
                 "recall@10, median [min–max]; † as above:\n")
    lines.append(table(["recall"] + [f"{labels[lib]}, {t} thread{'s' if t > 1 else ''}" for lib in res["batch"] for t in (1, 2)], rows))

    def r(a, b_):
        return per_round(a[1], b_[1]) if a[1] and b_[1] else None

    rows = []
    for level in (0.90, 0.95, 0.99):
        rows.append([f"{level:.2f}",
                     rcell(r(cells[("morvalen", 2, level)], cells[("morvalen", 1, level)])),
                     rcell(r(cells[("hnswlib", 2, level)], cells[("hnswlib", 1, level)])),
                     rcell(r(cells[("faiss", 2, level)], cells[("faiss", 1, level)])),
                     rcell(r(cells[("morvalen", 2, level)], cells[("hnswlib", 2, level)])),
                     rcell(r(cells[("morvalen", 2, level)], cells[("faiss", 2, level)]))])
    lines.append("\nRatios: the median of the per-round ratios [their range]:\n")
    lines.append(table(["recall", "ours 2 / 1 threads", "hnswlib 2 / 1", "faiss 2 / 1", "ours / hnswlib, 2 threads",
                        "ours / faiss, 2 threads"], rows))
    per_ef = [per_round(p["qps_2"], p["qps_1"])["median"] for p in res["batch"]["morvalen"]]
    lines.append(f"\nOurs, 2 threads against 1 at each ef of the sweep (median of the per-round ratios): "
                 f"{min(per_ef):.2f}x to {max(per_ef):.2f}x. "
                 f"Answers with 1 and 2 threads: "
                 f"{'identical' if all(p['same_for_1_and_2_threads'] for s in res['batch'].values() for p in s) else '**not identical**'} "
                 "for every library and ef.\n")
    s95 = r(cells[("morvalen", 2, 0.95)], cells[("morvalen", 1, 0.95)])
    h95 = r(cells[("hnswlib", 2, 0.95)], cells[("hnswlib", 1, 0.95)])
    targets.add(f"{ds}: batch query throughput, 2 threads vs 1 thread (recall 0.95)", "batch_query_scaling",
                f"{rcell(s95)} (hnswlib's own: {rcell(h95)})", s95)
    for peer in ("hnswlib", "faiss"):
        x = r(cells[("morvalen", 2, 0.95)], cells[(peer, 2, 0.95)])
        targets.info(f"{ds}: batch q/s with 2 threads at recall 0.95 vs {peer}'s batched 2-thread call", rcell(x))
    return "\n".join(lines)


# ------------------------------------------------------------------------------ ingest

def share(part: dict, whole: dict) -> float:
    """The median over the rounds of part's CPU time as a share of whole's."""
    return per_round(part["cpu_s"], whole["cpu_s"])["median"]


def ingest_section(res: dict, targets: Targets) -> str:
    v = res["variants"]
    per_call, one = v["morvalen_py per call"], v["morvalen.Engine one call"]
    text, py = v["morvalen.Engine texts only"], v["morvalen.Engine Python side of add"]
    rows = [[name, med(x["cpu_s"]), med(x["cpu_us_per_chunk"])] for name, x in v.items()]
    for name, x in v.items():
        SPREADS.add(f"ingest {name}", x["cpu_s"])
    over = per_call["cpu_us_per_chunk"]["median"] - one["cpu_us_per_chunk"]["median"]
    ident = all(res["snapshots_identical"])
    out = [f"{res['chunks']:,} chunks of dimension {res['dim']} with {res['words_per_chunk']} words each (seeded synthetic "
           "data of bench/engine_bench.py), one thread, graph closest:\n",
           table(["variant", "CPU s", "CPU us per chunk"], rows),
           f"\nOne `add` call against one `ingest` call per chunk: {fmt(over)} us per chunk less "
           f"({rcell(per_round(per_call['cpu_s'], one['cpu_s']))} the speed). Of the one-call time (medians of the "
           f"per-round shares), the Python work before the native call is {pct(share(py, one))} and the "
           f"keyword index with the crossing of the texts {pct(share(text, one))}; "
           "the rest is the vector index. Snapshots of the two: "
           f"{'byte-identical in every round' if ident else '**different**'}."]
    targets.info(f"add of {res['chunks']:,} x {res['dim']} with texts in one call: per-chunk cost vs morvalen_py per call",
                 f"{med(one['cpu_us_per_chunk'])} us vs {med(per_call['cpu_us_per_chunk'])} us per chunk; Python side "
                 f"{pct(share(py, one))}", note="limited by the index")
    return "\n".join(out)


# ------------------------------------------------------------------------------ keyword

def keyword_section(res: dict, targets: Targets) -> str:
    libs = res["libraries"]
    ours = libs["morvalen"]
    sets = res["query_sets"]
    ex = res.get("long_query_examples", [])
    lines = [f"Documents: {res['documents']:,} paragraphs ({res['terms']:,} terms). Queries, top {res['k']}: "
             + ", ".join(f"{count:,} {name}" for name, count in sets.items())
             + " (titles: the distinct section titles; long: the first 5 to 12 words of documentation sentences, "
             "stop words kept" + (f", for example \"{ex[0]}\"" if ex else "") + "). Python tokenization of the "
             f"corpus for the peers: {med(res['python_tokenize_s'])} CPU s (not counted in their indexing time; our "
             "indexing includes tokenizing). Ours: morvalen is `morvalen.Engine.search_text` (the keyword call; one "
             "thread), morvalen_py the exact module's fused `query([], text, 10)`, which has no keyword-only call "
             "(it asks the index for 20 hits, fuses them and walks the graph: information). bm25s's numpy backend and "
             "rank-bm25 answer in the first round only; nobody would pick either for speed, so their figures are in the "
             "context table, without ratios.\n"]

    def qps(r: dict, name: str, kind: str) -> dict | None:
        return r["sets"].get(name, {}).get(f"qps_{kind}_cpu")

    rows = []
    for lib, r in libs.items():
        SPREADS.add(f"keyword {lib} docs/s", r["docs_per_s_cpu"])
        rows.append([lib, med(r["index_cpu_s"]), med(r["docs_per_s_cpu"]), fmt(r["mem_bytes_per_doc"]["median"], 4)])
    lines.append(table(["library", "index CPU s", "docs per CPU s", "memory B/doc"], rows))
    rows = []
    for lib, r in libs.items():
        for name in sets:
            cells = []
            for kind in ("call", "batch"):
                v = qps(r, name, kind)
                if v:
                    SPREADS.add(f"keyword {lib} {name} {kind} q/s", v)
                cells.append(med(v) if v else "-")
            if any(c != "-" for c in cells):
                nq = f" ({r['queries']:,} queries)" if lib == "rank-bm25" else ""
                rows.append([lib + nq, name] + cells)
    lines.append("\nQueries per CPU second, one query per call and all queries in one batch call:\n")
    lines.append(table(["library", "queries", "one per call", "one batch call"], rows))

    # Ratios against bm25s's compiled backend (numba) and our own fused query; bm25s's numpy
    # backend and rank-bm25 are context figures without ratios.
    fast = "bm25s-numba" if "bm25s-numba" in libs else None
    rows, ratios = [], {}
    for name in sets:
        for kind in ("call", "batch"):
            mine, theirs = qps(ours, name, kind), qps(libs[fast], name, kind) if fast else None
            x = per_round(mine, theirs)
            if x:
                ratios[(name, kind)] = x
                rows.append([f"{name}: q/s vs {fast} ({'one query per call' if kind == 'call' else 'batch call against batch call'})",
                             rcell(x)])
        x = per_round(qps(ours, name, "call"), qps(libs["morvalen_py"], name, "call"))
        if x:
            rows.append([f"{name}: morvalen q/s vs morvalen_py's fused query", rcell(x)])
    index_ratio = per_round(ours["docs_per_s_cpu"], libs[fast]["docs_per_s_cpu"]) if fast else None
    rows.append([f"indexing docs/s vs {fast}", rcell(index_ratio)])
    lines.append("\nRatios (ours / peer; above 1 means we are faster): the median of the per-round ratios [their range]:\n")
    lines.append(table(["comparison", "ratio"], rows))
    for lib in ("bm25s-numpy", "rank-bm25"):
        if lib not in libs:
            continue
        r = libs[lib]
        figures = [f"{name} {'one per call' if kind == 'call' else 'batch'} {med(v)} q/CPU s"
                   for name in sets for kind in ("call", "batch") if (v := qps(r, name, kind))]
        note = f" ({r['queries']:,} titles)" if lib == "rank-bm25" else ""
        targets.add_context(f"keyword: {lib}{note}", ", ".join(figures) + f"; indexing {med(r['docs_per_s_cpu'])} docs/CPU s")

    pruning = res.get("pruning")
    if pruning:
        rows = []
        for p in (pruning, res.get("pruning_k20")):
            if not p:
                continue
            for name, r in p["sets"].items():
                pr, exh, mx = spread_of(r["us_pruned"]), spread_of(r["us_exhaustive"]), r["mixed"]
                rows.append([f"{name}, k {p['k']}", fmt(r["postings_exhaustive"]), fmt(r["postings_scored"]),
                             med(pr), med(exh), rcell(per_round({"rounds": r["us_exhaustive"]}, {"rounds": r["us_pruned"]})),
                             f"{r['identical_lists']:,} / {r['queries']:,}",
                             f"{fmt(mx['us_pruned'])} / {fmt(mx['us_exhaustive'])} us, "
                             f"{fmt(mx['postings_scored'])} / {fmt(mx['postings_exhaustive'])} postings"])
        lines.append("\nPruned against exhaustive search inside the index (bench/lexical_bench, C++, same documents "
                     "and queries; the fused query asks for k 20): postings whose contribution is computed per query, "
                     "CPU us per query, lists identical bit for bit, and a workload alternating one ingest with one "
                     "query (pruned / exhaustive, per ingest-and-query pair), starting from nine tenths of the "
                     "paragraphs:\n")
        lines.append(table(["queries", "postings exhaustive", "postings pruned", "us pruned", "us exhaustive",
                            "speed-up", "identical lists", "mixed workload"], rows))

    for name in sets:
        a = res["agreement_by_set"][name]
        lines.append(
            f"\nAgreement with bm25s ({name}, same terms, same formula): on {a['valid_top10']:,} of {a['queries']:,} "
            "queries our top 10 is a valid BM25 top 10 (the bm25s scores of our ids, in our order, equal the 10 best "
            f"bm25s scores within float rounding). {a['same_ids_same_order']:,} lists are identical to bm25s's, "
            f"{a['same_id_set']:,} hold the same ids; the other differences are orders among equal scores, which "
            "neither side defines the same way (we order equal scores by ascending id). The batch call answers as "
            f"the per-call one: {'yes' if a['batch_equals_per_call'] else '**no**'}; morvalen_py's fused query lists "
            f"the same ids: {'yes' if a['morvalen_py_equals_morvalen'] else '**no**'}.")
        if a["failures"]:
            lines.append(f"\n**{len(a['failures'])} disagreements** (first shown):\n\n```\n"
                         f"{json.dumps(a['failures'][0], indent=1)}\n```")

    for (name, kind), x in ratios.items():
        what = f"keyword {name}: q/s vs {fast} ({'one query per call' if kind == 'call' else 'batch call against its batch call'})"
        key = {"titles": "keyword_titles", "long": "keyword_long"}.get(name)
        if key:
            targets.add(what, key, rcell(x), x)
        else:
            targets.info(what, rcell(x))
    targets.add(f"keyword indexing vs bm25s ({fast}, pre-tokenized)", "keyword_indexing", rcell(index_ratio), index_ratio)
    for name in sets:
        a = res["agreement_by_set"][name]
        targets.add(f"keyword top-10 agreement with bm25s ({name})", "keyword_agreement",
                    f"{a['valid_top10']:,} / {a['queries']:,}", a["valid_top10"] == a["queries"])
    if pruning:
        for p in (pruning, res.get("pruning_k20")):
            for name, r in (p or {"sets": {}})["sets"].items():
                targets.add(f"keyword top-{p['k']} identical to the exhaustive search ({name})", "keyword_pruned_identical",
                            f"{r['identical_lists']:,} / {r['queries']:,}", r["identical_lists"] == r["queries"])
    return "\n".join(lines)


def spread_of(values: list[float]) -> dict:
    v = sorted(values)
    return {"median": v[len(v) // 2], "min": v[0], "max": v[-1]}


# ------------------------------------------------------------------------------ fused

FUSED_LABELS = {"morvalen_py": "morvalen_py (closest), one call per query", "morvalen-diverse": "morvalen diverse, one call per query",
                "glue": "glue: hnswlib + bm25s-numba + Python", "qdrant-local": "qdrant-client local (context)",
                "lancedb": "lancedb (context)", "morvalen-diverse-batch": "morvalen diverse, all queries in one call",
                "glue-batch": "glue, batch calls + Python fusion per row"}


def fused_section(res: dict, targets: Targets) -> str:
    libs = res["libraries"]
    lines = [f"Documents: {res['documents']:,} WordNet synsets with text and embedding and {res['edges']:,} WordNet "
             f"relations as edges; queries: {res['queries']:,} usage examples (the first {res['peer_queries']:,} for "
             f"the context rows). Each query: {res['pool']} hits by vector (ef {res['ef']}) and {res['pool']} by BM25, "
             f"RRF (k 60), one-hop neighbours of all hits, top {res['k']}. One thread.\n"]
    rows = []
    for name in ("morvalen_py", "morvalen-diverse", "glue", "qdrant-local", "lancedb"):
        if name not in libs:
            continue
        r = libs[name]
        SPREADS.add(f"fused {name} latency", r["mean_ms"])
        SPREADS.add(f"fused {name} ingest", r["ingest_cpu_s"])
        rows.append([FUSED_LABELS[name], med(r["mean_ms"]), med(r["p50_ms"]), med(r["p99_ms"]), med(r["qps_cpu"]),
                     med(r["ingest_cpu_s"]), med(r["load_first_query_s"]) if "load_first_query_s" in r else "-",
                     f"{r['own_synset_in_top10']:.3f}", f"{r['overlap_with_morvalen_diverse']:.2f}"])
    for name in ("morvalen-diverse-batch", "glue-batch"):
        r = libs[name]
        SPREADS.add(f"fused {name} q/s", r["qps_cpu"])
        rows.append([FUSED_LABELS[name], "-", "-", "-", med(r["qps_cpu"]), "-", "-", "-", "-"])
    lines.append(table(["", "mean ms/query", "p50 ms", "p99 ms", "queries per CPU s", "ingest CPU s",
                        "load + first query s", "own synset in top 10", "top-10 overlap with morvalen diverse"], rows))
    g, d, p = libs["glue"], libs["morvalen-diverse"], libs["morvalen_py"]
    lat = per_round(g["mean_ms"], d["mean_ms"])
    lat_py = per_round(g["mean_ms"], p["mean_ms"])
    thr = per_round(libs["morvalen-diverse-batch"]["qps_cpu"], libs["glue-batch"]["qps_cpu"])
    thr1 = per_round(d["qps_cpu"], g["qps_cpu"])
    ing = per_round(g["ingest_cpu_s"], d["ingest_cpu_s"])
    lines.append(f"\nAgainst the glue (medians of the per-round ratios [their range], above 1 means we are faster): "
                 f"latency per query {rcell(lat)} (morvalen diverse) and {rcell(lat_py)} (morvalen_py); queries per CPU "
                 f"second one per call {rcell(thr1)}, all in one call against the glue's batch calls {rcell(thr)}; "
                 f"ingest {rcell(ing)}.")
    targets.info("fused query latency vs the glue (hnswlib + bm25s-numba + Python), morvalen diverse", rcell(lat))
    targets.info("fused query latency vs the glue, morvalen_py", rcell(lat_py))
    targets.info("fused throughput vs the glue, one batch call vs its batch calls", rcell(thr))
    for name in ("qdrant-local", "lancedb"):
        if name in libs:
            targets.add_context(f"fused: {FUSED_LABELS[name]}",
                                f"{med(libs[name]['mean_ms'])} ms per query over the first {res['peer_queries']} "
                                f"queries (morvalen diverse over the same: {med(res['ours_mean_ms_peer_subset'])} ms)")
    a = res["agreement"]
    lines.append(
        f"\nSame answers: of {a['queries']:,} queries, {a['vector_lists_equal']:,} have the same 20-hit vector list "
        f"from hnswlib as from our diverse graph, {a['keyword_lists_equal']:,} the same 20-hit keyword list from bm25s "
        f"as from ours (of the others, {a['keyword_lists_differing_only_in_ties']:,} differ only in the order of equal "
        f"BM25 scores, which bm25s breaks otherwise than by id), {a['both_lists_equal']:,} both; on those, the fused top 10 "
        f"is identical, scores included, for {a['fused_equal_where_both_equal']:,}. Where only the vector lists agree it is "
        f"identical for {a['fused_equal_where_vector_equal']:,} of {a['vector_lists_equal']:,}. The glue's fusion fed "
        f"our own two lists gives our answer exactly for {a['glue_fusion_on_our_lists_equal']:,} of {a['queries']:,}. "
        "One batch call answers as the per-call queries: "
        f"{'yes' if res['batch_same_as_per_call']['morvalen-diverse'] else '**no**'} (ours), "
        f"{'yes' if res['batch_same_as_per_call']['glue'] else '**no**'} (glue).")
    targets.add("fused top 10 identical to the glue's where both input lists agree", "fused_identical",
                f"{a['fused_equal_where_both_equal']:,} / {a['both_lists_equal']:,}",
                a["fused_equal_where_both_equal"] == a["both_lists_equal"])
    corr = latency_postings(res)
    if corr:
        lines.append("\nWhat the latency follows: the correlation of each query's latency (last round) with the number of "
                     "postings its terms have in the keyword index (the sum of their document frequencies): "
                     + ", ".join(f"{FUSED_LABELS[n].split(',')[0].split(':')[0]} {c:.2f}" for n, c in corr.items()) + ".")
    py = libs["morvalen_py"]
    reload = per_round(py["ingest_cpu_s"], py["load_cpu_s"])
    SPREADS.add("fused morvalen_py load", py["load_cpu_s"])
    lines.append(f"\nSnapshot (morvalen_py): saving takes {med(py['save_s'])} s; loading {med(py['load_cpu_s'])} CPU s against "
                 f"{med(py['ingest_cpu_s'])} CPU s to ingest the same chunks and edges again: {rcell(reload)} faster. "
                 f"Answers after loading the same: {'yes' if py['same_after_load'] else '**no**'}.")
    targets.add("snapshot load vs re-ingest (fused data, morvalen_py)", "snapshot_load", rcell(reload), reload)
    png = "fused-latency.png"
    plot_latency(res, DOCS / png)
    lines.append(f"\n![latency distribution of the fused query]({png})\n")
    return "\n".join(lines)


def latency_postings(res: dict) -> dict:
    """Per library, the correlation of per-query latency with the postings of the query terms."""
    from collections import Counter

    from common import CACHE, tokenize

    path = CACHE / "wordnet.json"
    if not path.exists():
        return {}
    meta = json.loads(path.read_text())
    df = Counter(t for text in meta["texts"] for t in set(tokenize(text)))
    postings = np.array([sum(df[t] for t in tokenize(q)) for q in meta["query_texts"][: res["queries"]]], dtype=float)
    out = {}
    for name in ("morvalen_py", "morvalen-diverse", "glue"):
        lat = np.array(res["libraries"][name]["latencies_ms"])
        if len(lat) == len(postings):
            out[name] = float(np.corrcoef(lat, postings)[0, 1])
    return out


def plot_latency(res: dict, path: Path) -> None:
    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=110)
    for name in ("morvalen_py", "morvalen-diverse", "glue", "qdrant-local", "lancedb"):
        r = res["libraries"].get(name)
        if not r:
            continue
        x = np.sort(np.array(r["latencies_ms"]))
        y = np.arange(1, len(x) + 1) / len(x)
        ax.step(x, y, where="post", label=f"{FUSED_LABELS[name]} ({len(x):,} queries)", color=COLORS.get(name))
    ax.set_xscale("log")
    ax.set_xlabel("elapsed ms per fused query (last round)")
    ax.set_ylabel("share of queries answered within")
    ax.set_title(f"fused query latency, {res['documents']:,} WordNet synsets, one thread", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ------------------------------------------------------------------------------ quality

def quality_section(res: dict) -> str:
    rows = []
    sets = [s for s in res["questions"] if s != "all"] + ["all"]
    for name, r in res["results"].items():
        row = [name]
        for s in sets:
            c = r[s]
            row.append(f"{c['mrr']:.3f} [{c['mrr_ci'][0]:.3f}–{c['mrr_ci'][1]:.3f}]")
            row.append(f"{c['recall']:.3f} [{c['recall_ci'][0]:.3f}–{c['recall_ci'][1]:.3f}]")
        d = r["mrr_minus_fused_ci"]
        row.append("-" if name == "fused" else f"{d[0]:+.3f} to {d[1]:+.3f}")
        row.append(f"{r['top10_same_as_fused']:,}")
        rows.append(row)
    header = ["configuration"]
    for s in sets:
        header += [f"{s} MRR@10", f"{s} recall@10"]
    header += ["MRR@10 minus fused (95% interval, paired)", "top 10 same as fused"]
    q = res["questions"]
    how = (
        "How the labels were made (bench/prepare_data.py, `pydocs-qa`): the documentation is cut into chunks as the demo "
        "cuts it (examples/pydocs), and the glossary and the FAQ are left out of the index, so no question's own text is "
        "indexed. A glossary question is one term's definition without the term; an FAQ question is a section title "
        "that asks something (\"How do I ...?\"). The relevant chunks of a question are the chunks that its entry or "
        "answer links to with cross-reference roles (`:func:`, `:class:`, `:ref:`, `:term:` ... resolved as the demo's "
        "graph resolves them), less links into the glossary or the FAQ; a question with no such link is dropped.\n\n"
        "Weaknesses: the relevant sets are what the authors chose to link, not everything that answers the question, so "
        "a correct chunk that nobody linked counts as a miss and every figure is a lower bound; links favour object "
        "descriptions (a function's entry) over tutorial prose; a glossary definition often names the very objects it "
        "links to, which helps keyword search; the sets are small, so the intervals are wide; and the labels come "
        "from cross-references, and the graph step follows the same kind of cross-references between indexed chunks, "
        "so a target linked from a question's entry is likely to be linked from the chunks that retrieval finds near "
        "it: what the graph step gains here may flatter it.\n\n")
    return how + (f"Index: {res['chunks']:,} chunks of the Python documentation with {res['edges']:,} cross-reference edges "
            f"(the glossary and the FAQ left out). Questions: {q.get('glossary', 0)} glossary definitions and "
            f"{q.get('faq', 0)} FAQ questions, on average {res['relevant_per_question']['all']:.1f} relevant chunks "
            f"each. Top {res['k']}, ef {res['ef']}. Brackets: 95% bootstrap intervals over the questions "
            f"({res['bootstrap']:,} draws).\n\n" + table(header, rows))


# ------------------------------------------------------------------------------ main

def spread_summary() -> str:
    """How far the rounds of the figures shown moved: (max - min) / median, per group."""
    parts = []
    for group, items in SPREADS.items.items():
        vals = sorted(items)
        rel = np.array([v for v, _ in vals])
        worst = vals[-3:][::-1]
        parts.append(f"{group} figures ({len(rel)}): {pct(float(np.median(rel)))} at the median, "
                     f"{pct(float(np.percentile(rel, 90)))} at the 90th percentile, at most {pct(worst[0][0])} "
                     f"({worst[0][1]}; then " + ", ".join(f"{w} {pct(v)}" for v, w in worst[1:]) + ")")
    if not parts:
        return ""
    return ("Spread: (max − min) / median of the rounds, over the timed figures in this report: " + "; ".join(parts)
            + ". A target whose per-round values straddle it is called unclear in the targets table.")


NUMBER = re.compile(r"\b\d")  # a digit that is not part of a name such as bm25s


def analysis_text() -> list[str]:
    """bench/analysis.md, refused if it states a number outside `code`."""
    path = ROOT / "bench" / "analysis.md"
    if not path.exists():
        return []
    text = path.read_text()
    bad = [line for line in text.splitlines() if NUMBER.search(re.sub(r"`[^`]*`", "", line))
           and not line.lstrip().startswith("#")]
    if bad:
        sys.exit("report.py: bench/analysis.md states numbers outside `code`; figures must come from the result files:\n"
                 + "\n".join(bad[:10]))
    return ["\n" + text.strip() + "\n"]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--allow-mixed", action="store_true", help="write a report from a mix of runs, saying so at the top")
    a = ap.parse_args()
    results, warnings = load_results(a.allow_mixed)
    if not results:
        raise SystemExit("no results yet: run the benchmark scripts first")
    DOCS.mkdir(exist_ok=True)
    analysis = analysis_text()
    targets = Targets()
    parts = []
    vec = [results[f"vector-{d}"] for d in DATASETS if f"vector-{d}" in results]
    if vec:
        rounds = vec[0]["provenance"]["rounds"]
        sweep_rounds = vec[0].get("sweep_rounds", rounds)
        parts.append("## Vector search\n")
        parts.append(
            "Rows: morvalen_py (the exact module: one `ingest` per vector, the closest-candidate graph; a query is its "
            "fused `query` with an empty text), morvalen closest (`morvalen.Engine(graph=\"closest\")`, the same graph, "
            "`search`), morvalen diverse (`morvalen.Engine(graph=\"diverse\", threads=1)`, one `add` of all rows), the "
            "same with `build=\"parallel\"`, hnswlib (`space='cosine'`), faiss `IndexHNSWFlat` (inner product on unit "
            "vectors) and an exact NumPy scan; all with M 16 and ef_construction 200, one thread, one query per call "
            f"from Python, the libraries taking turns: builds, saves and loads in {rounds} rounds, the ef sweep in "
            f"{sweep_rounds}. Memory is the growth of the process's "
            "resident set across the build (after a collection and `malloc_trim`), divided by the number of vectors. "
            "Recall@10 counts a returned vector as correct when it is one of the 10 exact neighbours or at least as "
            "similar as the 10th. The sweep starts at ef = k = 10.\n")
        for r in vec:
            parts.append(vector_section(r, results.get(f"graph-{r['dataset']}"), targets))
    pages = [(results[f"vector-{d}"], results[f"vector-{d}-ordinary-pages"]) for d in DATASETS
             if f"vector-{d}" in results and f"vector-{d}-ordinary-pages" in results]
    if pages:
        parts.append(huge_pages_section(pages))
    graphs = [results[f"graph-{d}"] for d in DATASETS if f"graph-{d}" in results]
    if graphs:
        parts.append(graph_section(graphs))
    thr = [results[f"threads-{d}"] for d in DATASETS if f"threads-{d}" in results]
    if thr:
        parts.append("## Two threads\n")
        parts.append("Pinned to both cores (`taskset -c 0,1`); elapsed time. Our rows use `morvalen.Engine(graph=\"diverse\", "
                     "build=\"parallel\")`; hnswlib's `add_items` and `knn_query` and faiss's `search` with their own thread "
                     "counts. On a machine shared with other work a second thread finds its core busy part of the time; "
                     "hnswlib's and faiss's own 2-to-1 ratios, measured beside ours, show how much the machine allowed.\n")
        for r in thr:
            parts.append(threads_section(r, targets))
    if "ingest" in results:
        parts.append("\n## Ingest through one call (`morvalen.Engine.add`)\n")
        parts.append(ingest_section(results["ingest"], targets))
    if "keyword-pydocs" in results:
        parts.append("\n## Keyword search (BM25)\n")
        parts.append(keyword_section(results["keyword-pydocs"], targets))
    if "fused-wordnet" in results:
        parts.append("\n## Fused retrieval (dense + keyword + graph)\n")
        parts.append(fused_section(results["fused-wordnet"], targets))
    if "quality-pydocs" in results:
        parts.append("\n## Retrieval quality on labelled questions\n")
        parts.append(quality_section(results["quality-pydocs"]))
    head = ["# Benchmarks\n"]
    for w in warnings:
        head.append(f"> **Warning.** {w}\n")
    head += [
        "Generated by `make bench` (bench/report.py) from the result files of one run of the commit below; every figure "
        "comes from those files. Each timed measurement ran in rounds, the libraries taking turns within a round; "
        "figures are medians with [minimum–maximum] over the rounds. A ratio is the median of the per-round ratios "
        "(both sides measured in the same round) with their range; a figure at a recall level is interpolated on "
        "each round's own sweep. A target is met only when every round meets it, unclear when only some rounds "
        "do (said so in the table), missed when none does. The raw result files of the run are in "
        "docs/results/bench/. One-thread "
        "speeds are per second of the process's CPU time (which leaves out time spent waiting for a core on this "
        "shared machine; elapsed times are in the result files), two-thread speeds per second of elapsed time. "
        "Index files are written to and read from a RAM file system, so save and load times measure the libraries.\n",
        provenance_section(results),
        "",
    ]
    summary = spread_summary()
    body = ["\n## Targets\n", table(["what", "target", "measured: median [range of the rounds]", ""], targets.rows), "",
            summary, ""]
    if targets.context:
        body += ["\n### Context: libraries nobody would pick for speed\n",
                 "rank-bm25, bm25s's default numpy backend, qdrant-client's local mode (an exact scan in Python) and "
                 "lancedb without a vector index: measured beside ours for orientation, with their own figures and no "
                 "ratios or targets.\n", table(["what", "measured"], targets.context), ""]
    (DOCS / "benchmarks.md").write_text("\n".join(head + body + parts + analysis) + "\n")
    print(f"wrote {DOCS / 'benchmarks.md'}")
    copy_results(results)


def copy_results(results: dict) -> None:
    """The run's raw result files beside the report, replacing those of an earlier run."""
    dest = DOCS / "results" / "bench"
    if dest.exists():
        for old in dest.glob("*.json"):
            if old.stem in EXPECTED:
                old.unlink()
    dest.mkdir(parents=True, exist_ok=True)
    for name in results:
        shutil.copy2(RESULTS / f"{name}.json", dest / f"{name}.json")
    print(f"copied {len(results)} result files to {dest}")


if __name__ == "__main__":
    main()
