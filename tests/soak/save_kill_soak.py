"""Kill soak of snapshot saving: a save killed at any moment never damages the snapshot.

Two reference engines A and B (different sizes and contents) are built once and saved. Each
round starts a child process that loads the snapshot of the engine the path does not hold,
reports that it is about to save, and saves it over the path. After a random delay, drawn
uniformly from zero to 1.25 times the median of six complete saves, the child gets SIGKILL.
Then the path must hold, byte for byte, either the complete old snapshot or the complete new
one, and loading it with morvalen_py must give the reference engine's chunks and query
answers.

A killed save can leave its temporary file (".<name>.tmp-<random>" beside the path): no
process remains to remove it, and a later save cannot tell a dead writer's file from a live
one's. The soak allows at most one such file per round, only while the path still holds the
old snapshot, and deletes it before the next round, as an operator would. A round whose
child finished its save must leave nothing but the snapshot. Anything else fails the run
(exit status 1).

SIGKILL leaves the kernel's page cache intact, so this checks the order of the writer's
steps (write, sync, rename), not what a power cut would leave on the disk.

Run (a few minutes on a shared core; not part of `make test` or `make check`):

    .venv/bin/python tests/soak/save_kill_soak.py                    # 200 rounds in a temporary directory
    .venv/bin/python tests/soak/save_kill_soak.py --rounds 500 --dir /some/filesystem
"""

from __future__ import annotations

import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

import morvalen_py as mp

SNAPSHOT = "kb.snap"
TEMP_PREFIX = f".{SNAPSHOT}.tmp-"

CHILD = r"""
import signal, sys, time
import morvalen_py as mp
source, target, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])
e = mp.MorvalenEngine(dim)
e.load_from_file(source)
print("ready", flush=True)
t = time.perf_counter()
e.save_to_file(target)
print("done", time.perf_counter() - t, flush=True)
"""


def build_engine(n: int, dim: int, seed: int) -> mp.MorvalenEngine:
    rng = np.random.default_rng(seed)
    words = [f"w{i}" for i in range(400)]
    e = mp.MorvalenEngine(dim, hnsw_M=8, ef_construction=40, max_elements=n)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    for i in range(n):
        text = " ".join(rng.choice(words, 12)) if i % 4 else ""
        e.ingest(text, vectors[i] if i % 5 else [], metadata=f'{{"seed": {seed}, "i": {i}}}')
    for i in range(0, n - 7, 7):
        e.add_edge(i, i + 7, mp.EdgeType(i % 3))
    return e


def fingerprint(e: mp.MorvalenEngine, dim: int) -> tuple:
    """Size, a sample of records and the answers to fixed queries."""
    rng = np.random.default_rng(99)
    ids = range(0, e.size, max(1, e.size // 200))
    records = [(n.global_id, n.modality, n.metadata) for n in map(e.get_node, ids)]
    queries = [e.query(list(rng.standard_normal(dim)), ["w1 w2", "w17", ""][q % 3], top_k=10) for q in range(9)]
    return e.size, records, queries


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--dir", help="directory to save in (default: a new temporary directory)")
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="save-kill-soak-", dir=args.dir)
    path = os.path.join(work, SNAPSHOT)

    # The references: each variant's snapshot, the bytes that an engine loaded from it saves
    # (what a child writes: a load may order hash tables differently from the built engine),
    # and what loading it gives.
    t0 = time.perf_counter()
    sizes = {"A": 15000, "B": 20000}
    expected, prints = {}, {}
    for seed, (name, n) in enumerate(sizes.items(), start=1):
        src = os.path.join(work, f"ref-{name}")
        build_engine(n, args.dim, seed).save_to_file(src)
        e = mp.MorvalenEngine(args.dim)
        e.load_from_file(src)
        e.save_to_file(path)
        with open(path, "rb") as f:
            expected[name] = f.read()
        prints[name] = fingerprint(e, args.dim)
    print(f"references: A {len(expected['A']):,} bytes, B {len(expected['B']):,} bytes "
          f"({time.perf_counter() - t0:.1f} s to build)")

    def run_child(variant: str, kill_after: float | None) -> tuple[bool, float | None]:
        """Runs one save of variant over path; kills it kill_after seconds after it reports
        ready. Returns whether it finished and its own timing of the save."""
        child = subprocess.Popen([sys.executable, "-c", CHILD, os.path.join(work, f"ref-{variant}"), path,
                                  str(args.dim)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        if kill_after is not None:
            time.sleep(kill_after)
            child.send_signal(signal.SIGKILL)
        out = child.stdout.read()
        child.wait()
        if out.startswith("done"):
            return True, float(out.split()[1])
        if kill_after is None or child.returncode != -signal.SIGKILL:
            raise SystemExit(f"save child failed with status {child.returncode}: {out!r}")
        return False, None

    # The path starts with A; calibrate the kill window on complete saves of both variants.
    held = "A"
    with open(path, "wb") as f:
        f.write(expected["A"])
    timings = []
    for _ in range(3):
        for variant in ("B", "A"):
            ok, seconds = run_child(variant, None)
            timings.append(seconds)
    window = 1.25 * sorted(timings)[len(timings) // 2]
    print(f"complete save: {min(timings) * 1e3:.1f}-{max(timings) * 1e3:.1f} ms; "
          f"kill delay drawn from 0-{window * 1e3:.1f} ms")

    outcomes = {"old": 0, "old + temp": 0, "new": 0, "finished": 0}
    failures = []
    for r in range(args.rounds):
        new = "B" if held == "A" else "A"
        finished, _ = run_child(new, rng.uniform(0.0, window))
        with open(path, "rb") as f:
            data = f.read()
        found = [name for name, b in expected.items() if data == b]
        others = sorted(set(os.listdir(work)) - {SNAPSHOT, "ref-A", "ref-B"})
        temps = [n for n in others if n.startswith(TEMP_PREFIX)]
        problem = None
        if not found:
            problem = f"path holds {len(data):,} bytes matching neither snapshot"
        elif finished and (found[0] != new or others):
            problem = f"finished save left {found[0]} and {others}"
        elif others != temps or len(temps) > 1 or (temps and found[0] != held):
            problem = f"path holds {'the new' if found[0] == new else 'the old'} snapshot beside {others}"
        else:
            e = mp.MorvalenEngine(args.dim)
            e.load_from_file(path)
            if fingerprint(e, args.dim) != prints[found[0]]:
                problem = f"loading {found[0]} does not give the reference engine"
        if problem:
            failures.append(f"round {r}: {problem}")
            print(failures[-1])
            break
        kind = "finished" if finished else "new" if found[0] == new else "old + temp" if temps else "old"
        outcomes[kind] += 1
        for t in temps:
            os.unlink(os.path.join(work, t))
        held = found[0]

    leftover = []
    if not failures:  # a failed run keeps its directory for inspection
        for name in ("ref-A", "ref-B", SNAPSHOT):
            os.unlink(os.path.join(work, name))
        leftover = os.listdir(work)
        if not leftover:
            os.rmdir(work)
    rounds = sum(outcomes.values())
    print(f"{rounds} rounds: killed before its temporary file existed (old snapshot) {outcomes['old']}, "
          f"killed while writing or syncing (old snapshot + its temporary file, removed) {outcomes['old + temp']}, "
          f"killed after the rename (new snapshot) {outcomes['new']}, save finished (new snapshot) "
          f"{outcomes['finished']}")
    if failures or leftover:
        print(f"FAILED: {failures or ['files left: ' + str(leftover)]}; see {work}")
        return 1
    print("every round left the complete old or the complete new snapshot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
