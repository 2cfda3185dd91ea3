"""Long-run memory soak: resident memory must level off once the data stops growing.

Phase 1 ingests chunks (text, embedding, both or neither, with metadata) and adds edges.
Phase 2 keeps the data fixed and runs a long mix of every other operation: fused queries
(vector, text, both), get_node, refused calls of every kind (wrong lengths, non-finite
values, unknown ids), size/len/repr, and now and then a save_to_file followed by a
load_from_file of the same snapshot. Resident memory (RSS, from /proc/self/statm) is printed
at intervals, as the process holds it and again after malloc_trim(0) has handed the C
heap's free pages back to the system. A load builds the new stores before it frees the old
ones, so the allocator keeps up to one extra copy of the data as free heap after a reload:
raw RSS rises over the first reloads and then levels off, while the trimmed figure tracks
live memory. After a warm-up part of phase 2 the trimmed figure must stay flat (within
--tolerance-mb), otherwise the script exits with status 1.

Run (one to two minutes on one core; not part of `make test`):

    .venv/bin/python tests/soak/memory_soak.py                  # 60,000 chunks, 1,200,000 operations
    .venv/bin/python tests/soak/memory_soak.py --chunks 20000 --ops 300000 --report-every 50000

`--quick` runs a small workload of the same operations plus engines made and dropped; the
sanitizer run (scripts/sanitize.sh) uses it under LeakSanitizer as the module's leak check.
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import os
import random
import sys
import tempfile
import time

import numpy as np

import morvalen_py as mp

PAGE = os.sysconf("SC_PAGE_SIZE")
_libc = ctypes.CDLL(ctypes.util.find_library("c"))


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def trimmed_rss_mb() -> float:
    """RSS after the C heap has returned its free pages: close to the memory in use."""
    _libc.malloc_trim(0)
    return rss_mb()


def make_words(n: int, rng: random.Random) -> list[str]:
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 9))))
    return sorted(words)


class Workload:
    def __init__(self, dim: int, seed: int, vocabulary: int):
        self.dim = dim
        self.rng = random.Random(seed)
        self.np_rng = np.random.default_rng(seed)
        self.words = make_words(vocabulary, self.rng)
        # Zipf-like term choice: a few frequent words, a long tail.
        weights = [1.0 / (i + 1) for i in range(len(self.words))]
        self.cum = np.cumsum(weights) / sum(weights)

    def text(self, n_words: int) -> str:
        picks = np.searchsorted(self.cum, self.np_rng.random(n_words))
        return " ".join(self.words[min(i, len(self.words) - 1)] for i in picks)

    def vector(self) -> np.ndarray:
        return self.np_rng.standard_normal(self.dim).astype(np.float32)

    def ingest_one(self, engine: mp.MorvalenEngine, i: int) -> None:
        kind = i % 4
        text = self.text(self.rng.randint(4, 24)) if kind in (0, 2) else ""
        vec = self.vector() if kind in (1, 2) else []
        modality = mp.Modality.IMAGE if kind == 1 else mp.Modality.TEXT
        engine.ingest(text, vec, metadata=f'{{"chunk": {i}, "src": "soak"}}', modality=modality)

    def mixed_op(self, engine: mp.MorvalenEngine, op: int, snapshot: str) -> None:
        """One operation of phase 2; the data never changes (loads restore the same state)."""
        n = engine.size
        r = op % 20
        if r < 3:
            engine.query(self.vector(), "", top_k=10)
        elif r < 6:
            engine.query([], self.text(3), top_k=10)
        elif r < 8:
            engine.query(self.vector().tolist(), self.text(2), top_k=20, search_ef=64)
        elif r < 12:
            node = engine.get_node(self.rng.randrange(n))
            _ = (node.global_id, node.modality, node.metadata)
        elif r == 12:
            self.refused(engine.ingest, ValueError, "", [1.0] * (self.dim + 1))
        elif r == 13:
            bad = self.vector()
            bad[self.rng.randrange(self.dim)] = np.nan
            self.refused(engine.ingest, ValueError, "text", bad)
        elif r == 14:
            self.refused(engine.add_edge, IndexError, n + op % 7, 0, mp.EdgeType.EXPLAINS)
        elif r == 15:
            self.refused(engine.add_edge, IndexError, 0, n + 3, mp.EdgeType.RELATES_TO)
        elif r == 16:
            self.refused(engine.get_node, IndexError, n + op % 11)
        elif r == 17:
            self.refused(engine.query, ValueError, [0.5] * (self.dim - 1), "text")
        elif r == 18:
            bad = self.vector()
            bad[0] = np.inf
            self.refused(engine.query, ValueError, bad, "")
        else:
            _ = (engine.size, len(engine), repr(engine))
            self.refused(engine.load_from_file, RuntimeError, snapshot + ".missing")

    @staticmethod
    def refused(call, exc, *args) -> None:
        try:
            call(*args)
        except exc:
            return
        raise AssertionError(f"{call.__name__}{args!r} was not refused")


def run(args: argparse.Namespace) -> int:
    w = Workload(args.dim, args.seed, args.vocabulary)
    engine = mp.MorvalenEngine(args.dim, hnsw_M=16, ef_construction=100, max_elements=args.chunks)
    start = time.perf_counter()
    print(f"start: rss {rss_mb():.1f} MB (dim {args.dim}, {args.chunks} chunks, {args.ops} operations)")

    # Phase 1: the data grows.
    ops = 0
    for i in range(args.chunks):
        w.ingest_one(engine, i)
        ops += 1
        if i % 2 == 1:
            engine.add_edge(i, w.rng.randrange(i), mp.EdgeType(i % 3))
            ops += 1
        if (i + 1) % max(args.chunks // 6, 1) == 0:
            print(f"  phase 1  {ops:>9,} ops  rss {rss_mb():8.1f} MB  {time.perf_counter() - start:7.1f} s")
    print(f"phase 1 done: {engine.size} chunks, {ops:,} ops, rss {rss_mb():.1f} MB")

    # Phase 2: the data stays fixed.
    with tempfile.TemporaryDirectory() as tmp:
        snapshot = os.path.join(tmp, "soak.snap")
        engine.save_to_file(snapshot)
        phase2 = max(args.ops - ops, 0)
        warm = phase2 // 5
        samples = []
        for op in range(phase2):
            w.mixed_op(engine, op, snapshot)
            if op and op % args.save_every == 0:
                engine.save_to_file(snapshot)
                engine.load_from_file(snapshot)
            if args.quick and op % 1000 == 0:
                # Engines made, used and dropped.
                other = mp.MorvalenEngine(args.dim, max_elements=8)
                other.load_from_file(snapshot)
                other.query(w.vector(), w.text(2))
                del other
            if op % args.report_every == 0 or op == phase2 - 1:
                rss = rss_mb()
                live = trimmed_rss_mb()
                if op >= warm:
                    samples.append(live)
                print(f"  phase 2  {ops + op + 1:>9,} ops  rss {rss:8.1f} MB  trimmed {live:8.1f} MB"
                      f"  {time.perf_counter() - start:7.1f} s")
        ops += phase2

    elapsed = time.perf_counter() - start
    print(f"done: {ops:,} operations in {elapsed:.1f} s")
    if args.quick:
        return 0  # a leak-check workload: under a sanitizer, RSS also holds its quarantine
    if len(samples) >= 2:
        growth = samples[-1] - samples[0]
        print(f"phase 2 after warm-up: trimmed rss {samples[0]:.1f} -> {samples[-1]:.1f} MB "
              f"(min {min(samples):.1f}, max {max(samples):.1f}); growth {growth:+.1f} MB")
        limit = max(args.tolerance_mb, 0.01 * samples[0])
        if growth > limit:
            print(f"FAIL: resident memory grew by {growth:.1f} MB (> {limit:.1f} MB) with fixed data")
            return 1
        print("resident memory is flat once the data stops growing")
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dim", type=int, default=32)
    p.add_argument("--chunks", type=int, default=60_000)
    p.add_argument("--ops", type=int, default=1_200_000, help="total operations, both phases")
    p.add_argument("--vocabulary", type=int, default=20_000)
    p.add_argument("--report-every", type=int, default=100_000)
    p.add_argument("--save-every", type=int, default=150_000)
    p.add_argument("--tolerance-mb", type=float, default=4.0)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--quick", action="store_true", help="small workload for the leak check")
    args = p.parse_args()
    if args.quick:
        args.chunks, args.ops, args.report_every, args.save_every = 2_000, 12_000, 4_000, 3_000
        args.vocabulary = 500
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
