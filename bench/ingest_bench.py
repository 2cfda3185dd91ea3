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
is pinned to one core), ROUNDS rounds with the variants taking turns. Data: the seeded
synthetic chunks of bench/engine_bench.py (clustered unit vectors, Zipf-distributed words).

Usage: ingest_bench.py [--chunks N]
"""

from __future__ import annotations

import argparse
import hashlib
import shutil
import time

import numpy as np

from common import ROUNDS, WORK, log, now, save_result, spread, versions
from engine_bench import DIM, WORDS_PER_CHUNK, make_data

M, EF_CONSTRUCTION = 16, 200


def timed(fn):
    t0, c0 = now(), time.process_time()
    out = fn()
    return out, now() - t0, time.process_time() - c0


def digest(save, name: str) -> str:
    """SHA-256 of the sections morvalen_py reads (a morvalen file's text trailer left out)."""
    path = WORK / name
    save(str(path))
    raw = path.read_bytes()
    if raw[-8:] == b"MVTEXTS1":
        raw = raw[: len(raw) - 16 - int.from_bytes(raw[-16:-8], "little")]
    h = hashlib.sha256(raw).hexdigest()
    path.unlink()
    return h


def run(n: int) -> dict:
    import morvalen
    import morvalen_py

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
        # What Engine.add does in Python before the native call: the array check and the
        # text list (a refused row is found in the native module, after this).
        probe = morvalen.Engine(DIM, M, EF_CONSTRUCTION, threads=1)
        probe._rows(vectors, "vectors")
        morvalen._strings(texts, "texts", n)

    variants = {"morvalen_py per call": per_call, "morvalen.Engine one call": one_call,
                "morvalen.Engine texts only": texts_only, "morvalen.Engine Python side of add": python_side}
    t = {name: {"wall": [], "cpu": []} for name in variants}
    identical = []
    for r in range(ROUNDS):
        engines = {}
        for name, fn in variants.items():
            engine, wall, cpu = timed(fn)
            t[name]["wall"].append(wall)
            t[name]["cpu"].append(cpu)
            engines[name] = engine
            log(f"round {r + 1}: {name}: {cpu:.2f} CPU s ({wall:.2f} s), {cpu / n * 1e6:.1f} us/chunk")
        a = digest(engines["morvalen_py per call"].save_to_file, "per-call.snap")
        b = digest(engines["morvalen.Engine one call"].save, "one-call.snap")
        identical.append(a == b)
        log(f"round {r + 1}: snapshots {'identical' if a == b else 'DIFFER'}")
        del engines
    shutil.rmtree(WORK, ignore_errors=True)
    out = {"chunks": n, "dim": DIM, "words_per_chunk": WORDS_PER_CHUNK, "M": M, "ef_construction": EF_CONSTRUCTION,
           "snapshots_identical": identical, "variants": {}}
    for name, v in t.items():
        out["variants"][name] = {"cpu_s": spread(v["cpu"]), "wall_s": spread(v["wall"]),
                                 "cpu_us_per_chunk": spread([c / n * 1e6 for c in v["cpu"]])}
    out["versions"] = versions("numpy", "morvalen-py")
    return out


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=100_000)
    a = ap.parse_args()
    save_result("ingest", run(a.chunks))
