"""Writes docs/scaling-vector.md and its plot from the result file of bench/scale_bench.py, and
copies that file beside the report (results/bench/ in the report's folder).

Rules, as in docs/benchmarks.md: a figure is the median of its rounds with [minimum–maximum];
q/s at a recall level is interpolated on each round's own sweep; a ratio is the median of the
per-round ratios with their range; a target is met only when every round meets it ("unclear"
when some rounds do, "missed" when none does).

Usage: scale_report.py [RESULT_FILE | --quick] [--out docs/scaling-vector.md]
"""

from __future__ import annotations

import argparse
import json
import shutil
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from common import RESULTS, ROOT, ratio_rounds, spread, verdict  # noqa: E402
from report import fmt, med, table  # noqa: E402

LABELS = {"morvalen-float": "morvalen diverse, float traversal", "morvalen-sq8": "morvalen diverse, sq8 traversal",
          "hnswlib": "hnswlib", "faiss-hnsw": "faiss HNSW flat", "faiss-hnsw-sq8": "faiss HNSW SQ8"}
COLORS = {"morvalen-float": "#8c564b", "morvalen-sq8": "#d62728", "hnswlib": "#1f77b4", "faiss-hnsw": "#2ca02c",
          "faiss-hnsw-sq8": "#98df8a"}
OURS = ("morvalen-float", "morvalen-sq8")


def at_level(lib: dict, level: float) -> list[float] | None:
    return lib[f"cpu_qps_at_{level}"]["rounds"]


def level_cell(lib: dict, level: float) -> str:
    x = lib[f"cpu_qps_at_{level}"]
    if x["kind"] == "below":
        return f"not reached (best {x['detail']:.4f})"
    return med(spread(x["rounds"])) + (f" † ({x['detail']:.4f} at the first ef)" if x["kind"] == "above" else "")


def ratio_cell(num: list[float] | None, den: list[float] | None) -> tuple[str, dict | None]:
    """median of the per-round ratios [their range], and the spread itself."""
    if not num or not den:
        return "n/a", None
    r = ratio_rounds(num, den)
    return f"{r['median']:.2f}x [{r['min']:.2f}–{r['max']:.2f}]", r


def dataset_section(name: str, d: dict) -> tuple[str, list[list]]:
    """The section of one data set and its rows of the targets table."""
    libs = d["libraries"]
    lines = [f"### {name}: {d['n']:,} x {d['dim']}, {d['queries']:,} queries ({d['kind']})\n"]
    rows = []
    for n, lib in libs.items():
        build = [med(lib[k]) if k in lib else "as float" for k in ("build_s_1", "build_s_2")]
        rows.append([LABELS[n], *build, med(lib["mem_bytes_per_element"], digits=4),
                     fmt(lib["file_bytes"] / d["n"], 4), med(lib["save_s"]), med(lib["load_s"]),
                     med(lib["load_gb_per_s"]), "yes" if lib["same_after_load"] else "**no**"])
    lines.append(table(["library", "build s, 1 thread", "build s, 2 threads", "memory B/element", "file B/element",
                        "save s", "load s", "load GB/s", "same answers after load"], rows))
    rows = []
    for level in (0.95, 0.99):
        rows.append([f"{level:.2f}"] + [level_cell(lib, level) for lib in libs.values()])
    lines.append("\nQueries per CPU second at equal recall@10 (one query per call, one thread), interpolated on "
                 "each round's sweep:\n")
    lines.append(table(["recall"] + [LABELS[n] for n in libs], rows))
    rows, targets = [], []
    for ours in (o for o in OURS if o in libs):
        for peer in ("hnswlib", "faiss-hnsw", "faiss-hnsw-sq8"):
            if peer not in libs:
                continue
            cells = [ratio_cell(at_level(libs[ours], lv), at_level(libs[peer], lv)) for lv in (0.95, 0.99)]
            rows.append([f"{LABELS[ours]} / {LABELS[peer]}"] + [c[0] for c in cells])
    lines.append("\nRatios of q/s at equal recall: median of the per-round ratios [their range]:\n")
    lines.append(table(["", "recall 0.95", "recall 0.99"], rows))
    rows = []
    for n, lib in libs.items():
        lat = lib["latency"]
        rows.append([LABELS[n], lat["ef"], f"{lat['recall']:.4f}", med(lat["p50_ms"]), med(lat["p99_ms"])])
    lines.append("\nOne-query latency (elapsed ms, each query timed alone) at the smallest ef of the sweep reaching "
                 "recall 0.95 (the largest ef where none does):\n")
    lines.append(table(["library", "ef", "recall", "p50 ms", "p99 ms"], rows))
    sizes = sorted({b["size"] for lib in libs.values() for b in lib["batch"]})
    rows = []
    for n, lib in libs.items():
        for t in (1, 2):
            row = [LABELS[n], t]
            for s in sizes:
                b = next(x for x in lib["batch"] if x["size"] == s and x["threads"] == t)
                row.append(med(b["qps"]))
            rows.append(row)
    lines.append("\nBatches: queries per elapsed second with the whole query set sent in calls of the given size, "
                 "at the latency ef above:\n")
    lines.append(table(["library", "threads"] + [f"{s:,} per call" for s in sizes], rows))
    return "\n".join(lines), targets


# The targets the scale run can show, per data set, for each of our traversals: (what, target,
# per-round values).
def targets_of(name: str, d: dict) -> list[tuple[str, str, list[float] | None]]:
    libs, out = d["libraries"], []
    h, sq = libs.get("hnswlib"), libs.get("faiss-hnsw-sq8")
    if not h:
        return out
    real = not name.startswith("synthetic-")
    for ours in (o for o in OURS if o in libs):
        o, how = libs[ours], ours.removeprefix("morvalen-")
        if real:
            out.append((f"{name}: q/s at recall 0.95, {how} vs hnswlib", ">= 2.0x",
                        ratio_or_none(at_level(o, 0.95), at_level(h, 0.95))))
            if sq:
                out.append((f"{name}: q/s at recall 0.95, {how} vs faiss HNSW SQ8", ">= 1.3x",
                            ratio_or_none(at_level(o, 0.95), at_level(sq, 0.95))))
            out.append((f"{name}: q/s at recall 0.99, {how} vs hnswlib", ">= 1.5x",
                        ratio_or_none(at_level(o, 0.99), at_level(h, 0.99))))
        if d["n"] >= 1_000_000:
            out.append((f"{name}: q/s at recall 0.95, {how} vs hnswlib", ">= 1.5x",
                        ratio_or_none(at_level(o, 0.95), at_level(h, 0.95))))
            mem = ratio_or_none(o["mem_bytes_per_element"]["rounds"], h["mem_bytes_per_element"]["rounds"])
            out.append((f"{name}: memory per element, {how} vs hnswlib", "<= 1.1x" if how == "float" else "(stated)", mem))
    f = libs.get("morvalen-float")
    if f and d["n"] >= 1_000_000:
        for t in (1, 2):
            out.append((f"{name}: build speed with {t} thread(s) vs hnswlib", ">= 1.0x",
                        ratio_or_none(h[f"build_s_{t}"]["rounds"], f[f"build_s_{t}"]["rounds"])))
        out.append((f"{name}: snapshot load from the page cache, GB/s", ">= 1.0", f["load_gb_per_s"]["rounds"]))
    return out


def ratio_or_none(a: list[float] | None, b: list[float] | None) -> list[float] | None:
    return [x / y for x, y in zip(a, b)] if a and b else None


def target_row(what: str, target: str, values: list[float] | None) -> list[str]:
    measured = "not measurable" if not values else \
        f"{spread(values)['median']:.2f} [{min(values):.2f}–{max(values):.2f}]"
    if not target.startswith((">=", "<=")):
        return [what, target, measured, "information"]
    op, x = target.split()[0], float(target.split()[1].rstrip("x"))
    test = (lambda v: v >= x) if op == ">=" else (lambda v: v <= x)
    v = verdict(values, test)
    return [what, target, measured, {"met": "met", "unclear": "**unclear** (the rounds straddle it)",
                                     "missed": "**missed**"}[v]]


def plot(res: dict, path: Path) -> None:
    synth = sorted(((d["n"], d) for name, d in res["datasets"].items() if name.startswith("synthetic-")),
                   key=lambda x: x[0])
    fig, axes = plt.subplots(1, 3, figsize=(13, 4), dpi=110)
    panels = [("q/s at recall 0.95 (one thread, per CPU s)", lambda lib: at_level(lib, 0.95)),
              ("build s, one thread", lambda lib: lib.get("build_s_1", {}).get("rounds")),
              ("memory bytes per element", lambda lib: lib["mem_bytes_per_element"]["rounds"])]
    for ax, (title, get) in zip(axes, panels):
        for name in res["libraries"]:
            xs, ys, lo, hi = [], [], [], []
            for n, d in synth:
                v = get(d["libraries"][name]) if name in d["libraries"] else None
                if v:
                    s = spread(v)
                    xs.append(n), ys.append(s["median"]), lo.append(s["median"] - s["min"]), hi.append(s["max"] - s["median"])
            if xs:
                ax.errorbar(xs, ys, yerr=[lo, hi], marker="o", markersize=4, capsize=2, label=LABELS[name],
                            color=COLORS.get(name))
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("elements (synthetic, dimension 384)")
        ax.set_title(title, fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=7)
    fig.suptitle("cost against size: median and min–max of the rounds", fontsize=10)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def write(res: dict, source: Path, out: Path) -> None:
    p, m = res["provenance"], res["machine"]
    head = [
        "# Vector search as the index grows\n",
        f"Generated by bench/scale_report.py from `{source.name}` (copied beside this report under results/bench/), written by "
        "`make bench-scale` (bench/scale_bench.py). Every figure comes from that file.\n",
        table(["", ""], [
            ["commit", f"`{p['commit']}`" + (" (working tree differed)" if p["dirty"] else " (clean working tree)")],
            ["run", f"`{p['run']}`, started {p['started']}, {fmt(p['seconds'] / 60, 3)} min, cores "
                    f"{','.join(map(str, p['cpus']))}, load average {p['load_1min']['median']:.1f} "
                    f"[{p['load_1min']['min']:.1f}–{p['load_1min']['max']:.1f}]"],
            ["machine", f"{m['cpu']} ({', '.join(m['simd'])}), {m['cores_visible']} cores visible, "
                        f"{m['memory_gib']} GiB, Linux {m['kernel']}"],
            ["versions", ", ".join(f"{k} {v}" for k, v in sorted(res.get("versions", {}).items()))],
            ["rounds", f"{res['rounds_run']}" + (" (**quick mode: tiny data, not a measurement of scale**)"
                                                 if res.get("quick") else "")],
            ["huge pages", "ours asks for them (the default)" if res.get("huge_pages", "on") != "0"
             else "off for ours (MORVALEN_HUGE_PAGES=0)"],
        ]),
        "",
        "Data: `synthetic-N` is N elements of dimension 384 drawn from a seeded Gaussian mixture of "
        f"{res['synthetic']['clusters']:,} clusters (unit-length centres; {res['synthetic']['spread']}), every row "
        "normalised; a smaller set is the start of a larger one. It is synthetic: it shows how each library's cost "
        "grows with the size, not its speed on real embeddings. The real sets are those of docs/benchmarks.md at "
        "full size. Exact neighbours by NumPy inner products.\n",
        "Libraries: M 16, ef_construction 200, inner product of unit vectors. Ours is "
        "`morvalen.Engine(graph=\"diverse\")`, searched with float traversal and with `traversal=\"sq8\"`; the sq8 "
        "engine is the float engine's snapshot loaded with that traversal (the same graph), so it has no build of its "
        "own and its load time includes deriving the codes. Two-thread builds: ours `build=\"parallel\"`, threads 2. "
        "hnswlib `space=\"ip\"`; faiss IndexHNSWFlat and IndexHNSWSQ (QT_8bit, training counted in its build).\n",
        "Method: the libraries take turns in one process within every round, the order rotating from round to round. "
        "Memory is the growth of a fresh process's resident set across loading the saved index (after importing "
        "every library), per element. Load reads the file just written to a RAM file system (the page cache).\n",
    ]
    for note in res.get("notes", []):
        head.append(f"> **Note.** {note}.\n")
    parts, target_rows = [], []
    for name, d in res["datasets"].items():
        text, _ = dataset_section(name, d)
        parts.append(text + "\n")
        target_rows += [target_row(*t) for t in targets_of(name, d)]
    png = out.with_suffix(".png")
    plot(res, png)
    body = ["## Targets\n",
            "Per-round values: a ratio's rounds are the per-round ratios (ours over the peer, so above 1 means ours "
            "is faster or, for memory, larger), shown for each of our traversals. Met only when every round meets "
            "it.\n",
            table(["what", "target", "median [range of the rounds]", ""], target_rows) if target_rows
            else "No data set of this run carries a target (they are set at 1,000,000 elements and on the real sets).",
            "", f"![cost against size]({png.name})\n", "## Data sets\n"]
    out.write_text("\n".join(head + body + parts))
    print(f"wrote {out}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("result", nargs="?", default=None, help="default: the result file of the last full run")
    ap.add_argument("--quick", action="store_true", help="the result file of the last --quick run instead")
    ap.add_argument("--out", default=str(ROOT / "docs" / "scaling-vector.md"))
    a = ap.parse_args()
    source = Path(a.result or RESULTS / ("scale-vector-quick.json" if a.quick else "scale-vector.json"))
    out = Path(a.out)
    res = json.loads(source.read_text())
    out.parent.mkdir(parents=True, exist_ok=True)
    write(res, source, out)
    copies = out.parent / "results" / "bench"  # the raw file beside the report
    copies.mkdir(parents=True, exist_ok=True)
    if source.resolve() != (copies / source.name).resolve():
        shutil.copy2(source, copies / source.name)


if __name__ == "__main__":
    main()
