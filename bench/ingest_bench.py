"""Ingest of 100,000 chunks of dimension 384 with text: one call per chunk against one call.

- morvalen_py: `MorvalenEngine.ingest(text, vector)` once per chunk (the exact module's API).
- morvalen.Engine: `Engine(graph="closest", threads=1).add(vectors, texts)`, one call for all
  chunks; with graph "closest" and the sequential build it writes exactly the snapshot of the
  per-call ingest (checked every round by the files' SHA-256).
- morvalen.Engine, texts only: `add(texts=texts)`, the keyword index and the crossing of the
  strings alone.
- The Python work of the one-call `add` before it enters the native module (checking and
  converting its arguments), timed by calling the same helpers.

The difference of the first two per chunk is the cost of a Python call per chunk; the last
shows how little of the one-call time is spent outside the indexes. One thread (the process
is pinned to one core), ROUNDS rounds with the variants taking turns, the order rotating
from round to round. Data: the seeded
synthetic chunks of bench/engine_bench.py (clustered unit vectors, Zipf-distributed words).

Usage: ingest_bench.py [--chunks N]
"""

from __future__ import annotations

import argparse
import hashlib
import shutil

import numpy as np

from common import ROUNDS, WORK, Rounds, log, save_result, spread, versions
from engine_bench import DIM, WORDS_PER_CHUNK, make_data

M, EF_CONSTRUCTION = 16, 200


def digest(save, name: str) -> str:
    """SHA-256 of the sections morvalen_py reads (a morvalen file's settings section and text
    trailer left out)."""
    path = WORK / name
    save(str(path))
    raw = path.read_bytes()
    if raw[-19:-11] == b"MVSETTNG":
        raw = raw[:-19]
    if raw[-8:] == b"MVTEXTS1":
        raw = raw[: len(raw) - 16 - int.from_bytes(raw[-16:-8], "little")]
    h = hashlib.sha256(raw).hexdigest()
    path.unlink()
    return h


def run(n: int) -> dict:
    import morvalen
    import morvalen_py
    from morvalen import _checks

    vectors, texts, _, _ = make_data(n, np.random.default_rng(42))
    log(f"{n} chunks of dimension {DIM} with {WORDS_PER_CHUNK} words each, {ROUNDS} rounds")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True, exist_ok=True)

    def per_call():
        e = morvalen_py.MorvalenEngine(DIM, M, EF_CONSTRUCTION, n)
        ingest = e.ingest
        for text, row in zip(texts, vectors):
            ingest(text, row)
        return e

    def one_call():
        e = morvalen.Engine(DIM, M, EF_CONSTRUCTION, graph="closest", threads=1)
        e.add(vectors, texts)
        return e

    def texts_only():
        e = morvalen.Engine(DIM, M, EF_CONSTRUCTION, graph="closest", threads=1)
        e.add(texts=texts)
        return e

    def python_side():
        # What Engine.add does in Python before the native call: its argument checks, the
        # array and the text list (a refused row is found in the native module, after this).
        _checks.add_args(DIM, vectors, texts, None, morvalen.Modality.TEXT)

    variants = {"morvalen_py per call": per_call, "morvalen.Engine one call": one_call,
                "morvalen.Engine texts only": texts_only, "morvalen.Engine Python side of add": python_side}
    rounds = Rounds()
    identical = []
    for r in rounds:
        engines = {}
        for name in rounds.turns(list(variants), r):
            engines[name] = rounds.time(name, variants[name])
            wall, cpu = rounds.last(name)
            log(f"round {r + 1}: {name}: {cpu:.2f} CPU s ({wall:.2f} s), {cpu / n * 1e6:.1f} us/chunk")
        a = digest(engines["morvalen_py per call"].save_to_file, "per-call.snap")
        b = digest(engines["morvalen.Engine one call"].save, "one-call.snap")
        identical.append(a == b)
        log(f"round {r + 1}: snapshots {'identical' if a == b else 'DIFFER'}")
        del engines
    shutil.rmtree(WORK, ignore_errors=True)
    out = {"chunks": n, "dim": DIM, "words_per_chunk": WORDS_PER_CHUNK, "M": M, "ef_construction": EF_CONSTRUCTION,
           "snapshots_identical": identical, "variants": {}}
    for name in variants:
        cpu = rounds.cpu[name]
        out["variants"][name] = {"cpu_s": spread(cpu), "wall_s": spread(rounds.wall[name]),
                                 "cpu_us_per_chunk": spread([c / n * 1e6 for c in cpu])}
    out["versions"] = versions("numpy", "morvalen-py")
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=100_000)
    a = ap.parse_args()
    save_result("ingest", run(a.chunks))
