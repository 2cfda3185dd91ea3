"""Keyword scores after deletes on the Python documentation: every paragraph indexed, a third of
them (at random) deleted in one call, then every query of both documentation query sets
(section titles, and the keyword benchmark's long natural-language questions) must return the
list of an engine given only the surviving paragraphs in order: the same paragraphs, in the
same order, with the same float bits, at k = 10 and k = 100. The pruned search runs on both
sides. Also times the delete beside building the survivors' keyword index.

Usage: delete_keyword_check.py [--long-queries N]
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from common import CACHE, log, save_result, timed
from keyword_bench import long_queries


def run(long_count: int) -> dict:
    import morvalen

    data = json.loads((CACHE / "pydocs.json").read_text())
    paragraphs, titles = data["paragraphs"], data["titles"]
    sets = {"titles": titles, "long": long_queries(paragraphs, long_count)}
    n = len(paragraphs)
    rng = np.random.default_rng(3)
    gone = np.sort(rng.permutation(n)[: n // 3])
    survivors = np.setdiff1d(np.arange(n), gone)

    engine = morvalen.Engine(1, threads=1)
    engine.add(texts=paragraphs)
    _, delete_s, _ = timed(lambda: engine.delete(gone))
    fresh = morvalen.Engine(1, threads=1)
    _, build_s, _ = timed(lambda: fresh.add(texts=[paragraphs[i] for i in survivors.tolist()]))
    log(f"{n} paragraphs, {len(gone)} deleted in {delete_s:.2f} s; the survivors' index built in {build_s:.2f} s")

    out: dict = {"documents": n, "deleted": int(len(gone)), "delete_s": delete_s, "fresh_build_s": build_s,
                 "sets": {}}
    for name, queries in sets.items():
        for k in (10, 100):
            got_ids, got_scores = engine.search_text(queries, k=k)
            want_ids, want_scores = fresh.search_text(queries, k=k)
            mapped = np.where(want_ids >= 0, survivors[np.maximum(want_ids, 0)], -1)
            same = (got_ids == mapped).all(axis=1) & (got_scores.view(np.uint32) == want_scores.view(np.uint32)).all(axis=1)
            out["sets"][f"{name}@{k}"] = {"queries": len(queries), "identical": int(same.sum()),
                                          "hits": int((got_ids >= 0).sum())}
            log(f"  {name}, k={k}: {int(same.sum())} of {len(queries)} queries identical "
                f"({int((got_ids >= 0).sum())} hits)")
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--long-queries", type=int, default=2000)
    a = ap.parse_args()
    save_result("delete_keyword_pydocs", run(a.long_queries))
