"""Keyword speed of the two analysis rules on English: morvalen.Engine(analysis="unicode")
against analysis="ascii" on the paragraphs of the Python documentation (Debian python3-doc).

Each round indexes the paragraphs with both rules and answers the section titles and the long
queries of keyword_bench.py (opening words of sentences, 5 to 12 words) with both, one call of
all queries on one thread; the rules take turns within each round and swap which goes first
every round, so both see the same conditions. Times are CPU seconds of this process; figures
are the median with the minimum and maximum over the rounds, and the ratio unicode / ascii is
taken per round before its median.

Usage: analysis_bench.py [--rounds 7]     (run from bench/; prints one JSON object)
"""

from __future__ import annotations

import argparse
import json
import time

from common import CACHE, spread
from keyword_bench import long_queries
from prepare_data import PYDOCS_SOURCES, read_pydocs

import morvalen


def cpu(fn):
    start = time.process_time()
    out = fn()
    return time.process_time() - start, out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    cache = CACHE / "pydocs.json"
    if cache.exists():
        data = json.loads(cache.read_text())
        paragraphs, titles = data["paragraphs"], data["titles"]
    else:
        paragraphs, titles = read_pydocs(PYDOCS_SOURCES.resolve())
    sets = {"titles": titles, "long": long_queries(paragraphs, 2000)}
    times: dict = {rule: {"index": [], **{name: [] for name in sets}} for rule in morvalen.ANALYSES}
    for r in range(args.rounds):
        order = morvalen.ANALYSES if r % 2 == 0 else morvalen.ANALYSES[::-1]
        for rule in order:
            e = morvalen.Engine(4, threads=1, analysis=rule)
            t, _ = cpu(lambda: e.add(texts=paragraphs))
            times[rule]["index"].append(t)
            for name, qs in sets.items():
                t, _ = cpu(lambda: e.search_text(qs, k=10))
                times[rule][name].append(t)
            del e
    res = {
        "documents": len(paragraphs),
        "non_ascii_documents": sum(not p.isascii() for p in paragraphs),
        "bytes": sum(len(p.encode()) for p in paragraphs),
        "queries": {name: len(qs) for name, qs in sets.items()},
        "rounds": args.rounds,
        "cpu_s": {rule: {step: spread(v) for step, v in steps.items()} for rule, steps in times.items()},
        "ratio_unicode_over_ascii": {
            step: spread([u / a for u, a in zip(times["unicode"][step], times["ascii"][step])])
            for step in times["ascii"]
        },
    }
    print(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
