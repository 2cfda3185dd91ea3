"""Helpers shared by the benchmark scripts: cache locations, timing, repeated rounds, memory
readings, the engine's tokenizer rules in Python, and the result files that report.py turns
into tables.

Every result file carries its provenance: the commit of the code that ran, whether the working
tree differed from it, the `make bench` invocation it belongs to (BENCH_RUN, set by the
Makefile; a script started by hand gets an id of its own), the machine, and the load average
sampled while the script ran. report.py builds the report only from files of one commit and
one invocation.
"""

from __future__ import annotations

import atexit
import ctypes
import gc
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import threading
import time
from collections.abc import Callable, Hashable, Iterator, Sequence
from pathlib import Path
from typing import Any, TypeVar

ROOT = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("BENCH_CACHE", ROOT / ".cache" / "bench"))
RESULTS = CACHE / "results"
# Index files written by the save and load measurements. A RAM file system keeps the disk (and
# the per-write syncs some libraries make) out of the figures, so they time the libraries.
WORK = ((Path("/dev/shm/morvalen-bench") if os.access("/dev/shm", os.W_OK) else CACHE / "work")
        / f"p{os.getpid()}")  # a directory per process: scripts run side by side remove only their own
atexit.register(shutil.rmtree, WORK, ignore_errors=True)

# Rounds of every timed measurement; within a round the libraries take turns.
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
RUN_ID = os.environ.get("BENCH_RUN") or f"by-hand-{time.strftime('%Y%m%dT%H%M%S', time.gmtime())}-{os.getpid()}"

_TERM = re.compile(rb"[A-Za-z0-9]+")


def tokenize(text: str) -> list[str]:
    """The engine's terms of a text: runs of ASCII letters and digits of its UTF-8 bytes, lowercased.

    In the C locale `isalnum` accepts exactly these bytes and every byte >= 0x80 separates terms,
    so this matches the engine byte for byte.
    """
    return [t.lower().decode("ascii") for t in _TERM.findall(text.encode("utf-8"))]


def now() -> float:
    return time.perf_counter()


def timed(fn: Callable[[], Any]) -> tuple[Any, float, float]:
    """fn's result, and the elapsed and CPU seconds of this process it took."""
    t0, c0 = now(), time.process_time()
    out = fn()
    return out, now() - t0, time.process_time() - c0


T = TypeVar("T")


class Rounds:
    """Interleaved rounds: every round runs each variant once, in turn, so that a slow spell
    of the shared machine falls on all of them alike. Iterating gives the round numbers;
    ``time`` keeps, per key (a variant, or a variant and a step), the elapsed and CPU
    seconds of each round."""

    def __init__(self, count: int = ROUNDS) -> None:
        self.count = count
        self.wall: dict[Hashable, list[float]] = {}
        self.cpu: dict[Hashable, list[float]] = {}

    def __iter__(self) -> Iterator[int]:
        return iter(range(self.count))

    @staticmethod
    def turns(variants: Sequence[T], r: int, rotate: bool = True) -> list[T]:
        """The order in which the variants take their turns in round r: rotated, each round
        starts with the next variant, so that none always runs first (or after the same one)."""
        k = r % len(variants) if rotate else 0
        return list(variants[k:]) + list(variants[:k])

    def time(self, key: Hashable, fn: Callable[[], Any]) -> Any:
        """Runs fn, records its elapsed and CPU seconds under key, returns its result."""
        out, wall, cpu = timed(fn)
        self.wall.setdefault(key, []).append(wall)
        self.cpu.setdefault(key, []).append(cpu)
        return out

    def last(self, key: Hashable) -> tuple[float, float]:
        """The elapsed and CPU seconds of key's latest round."""
        return self.wall[key][-1], self.cpu[key][-1]

    def rates(self, key: Hashable, count: int) -> tuple[dict, dict]:
        """count per second of elapsed and of CPU time: median, min, max over the rounds."""
        return spread([count / w for w in self.wall[key]]), spread([count / c for c in self.cpu[key]])


def in_turn(calls: dict[str, Callable[[Any], Any]], inputs: Sequence[Any], shift: int = 0,
            keep: bool = False) -> tuple[dict[str, float], dict[str, list[Any]]]:
    """Every input given to each call in turn (which goes first rotates with the input's
    position plus shift), each call timed alone, so that all of them meet the same moments of
    a noisy machine, also where one pass lasts only milliseconds. Returns the seconds each
    call spent in all and, with keep, its answers in input order."""
    clock = time.perf_counter_ns
    names = list(calls)
    spent = dict.fromkeys(names, 0)
    answers: dict[str, list[Any]] = {name: [] for name in names}
    for i, x in enumerate(inputs):
        for j in range(len(names)):
            name = names[(i + j + shift) % len(names)]
            t0 = clock()
            answer = calls[name](x)
            spent[name] += clock() - t0
            if keep:
                answers[name].append(answer)
    return {name: ns * 1e-9 for name, ns in spent.items()}, answers


_libc = ctypes.CDLL("libc.so.6")


def rss_bytes() -> int:
    """Resident set size of this process after a full collection and returning freed heap to the OS.

    malloc_trim makes the reading depend on what is live, not on what an earlier library freed,
    so deltas around a build measure the built index.
    """
    gc.collect()
    _libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_model() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or "unknown"


def machine_info() -> dict:
    flags = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("flags"):
                flags = line
                break
    except OSError:
        pass
    simd = [f for f in ("avx512f", "avx2", "fma") if f" {f}" in flags]
    try:
        affinity = sorted(os.sched_getaffinity(0))
    except AttributeError:
        affinity = []
    return {
        "cpu": cpu_model(),
        "simd": simd,
        "cores_visible": os.cpu_count(),
        "affinity": affinity,
        "python": platform.python_version(),
        "host": platform.node(),
        "kernel": platform.release(),
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
    }


def versions(*modules: str) -> dict:
    from importlib.metadata import PackageNotFoundError, version

    out = {}
    for m in modules:
        try:
            out[m] = version(m)
        except PackageNotFoundError:
            out[m] = "?"
    return out


def git_state() -> dict:
    """The commit checked out and whether tracked or new files differ from it."""

    def git(*args: str) -> str:
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True, check=True).stdout

    try:
        commit = git("rev-parse", "HEAD").strip()
        changed = [line[3:] for line in git("status", "--porcelain").splitlines()]
        # The report's own outputs change with every run and measure nothing.
        changed = [c for c in changed if not (c == "docs/benchmarks.md" or (c.startswith("docs/") and c.endswith(".png")))]
    except (OSError, subprocess.CalledProcessError):
        return {"commit": "unknown", "dirty": True, "changed": ["(not a git checkout)"]}
    return {"commit": commit, "dirty": bool(changed), "changed": changed[:20]}


class LoadSampler:
    """Samples the 1-minute load average every `every` seconds on a daemon thread."""

    def __init__(self, every: float = 5.0) -> None:
        self.samples: list[float] = [os.getloadavg()[0]]
        self._stop = threading.Event()
        self._every = every
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while not self._stop.wait(self._every):
            self.samples.append(os.getloadavg()[0])

    def summary(self) -> dict:
        s = self.samples + [os.getloadavg()[0]]
        return {"min": min(s), "median": statistics.median(s), "max": max(s), "samples": len(s)}


# Started when a benchmark script imports this module: the git state is taken before any
# measurement, so a file edited while the script runs cannot pass for the commit.
_START = {"git": git_state(), "started": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()), "t0": time.time()}
_LOAD = LoadSampler()


def provenance() -> dict:
    return {
        **_START["git"],
        "run": RUN_ID,
        "rounds": ROUNDS,
        "started": _START["started"],
        "seconds": time.time() - _START["t0"],
        "load_1min": _LOAD.summary(),
        "cpus": sorted(os.sched_getaffinity(0)),
    }


def spread(values: list[float]) -> dict:
    """Median, minimum and maximum of one measurement's rounds, and the rounds themselves."""
    v = [float(x) for x in values]
    return {"median": statistics.median(v), "min": min(v), "max": max(v), "rounds": v}


def save_result(name: str, data: dict) -> Path:
    RESULTS.mkdir(parents=True, exist_ok=True)
    data = {"provenance": provenance(), "machine": machine_info(), **data}
    path = RESULTS / f"{name}.json"
    path.write_text(json.dumps(data, indent=1))
    print(f"wrote {path}")
    return path


def log(msg: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def file_size(path: Path) -> int:
    path = Path(path)
    if path.is_dir():
        return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())
    return path.stat().st_size


# ------------------------------------------------------------------------------ the report's rules
#
# A headline figure at a recall level is interpolated on each round's own sweep; a ratio is the
# median of the per-round ratios, shown with their range; a target is met only when every round
# meets it.

def at_recall(points: Sequence[tuple[int, float, float]], level: float) -> tuple[str, float | None, float | None]:
    """q/s at a recall level from (ef, recall, q/s) points in ef order: log q/s interpolated
    linearly in recall between the two points around the first one that reaches the level.
    Returns (kind, value, detail): ("at", q/s, None); ("above", q/s at the first point, its
    recall) when the sweep starts above the level; ("below", None, best recall) when it never
    reaches it."""
    for i, (_, rec, q) in enumerate(points):
        if rec >= level:
            if i == 0:
                return "above", q, rec
            _, r0, q0 = points[i - 1]
            w = (level - r0) / (rec - r0) if rec > r0 else 1.0
            return "at", math.exp(math.log(q0) + w * (math.log(q) - math.log(q0))), None
    return "below", None, max(p[1] for p in points)


def rounds_at_recall(sweep: Sequence[dict], level: float, key: str) -> tuple[str, list[float] | None, float | None]:
    """at_recall on every round's own sweep: (kind, per-round q/s, detail). A sweep point holds
    its recall and, under key, a spread whose "rounds" are that point's per-round q/s."""
    rounds = len(sweep[0][key]["rounds"])
    per_round = [at_recall([(p["ef"], p["recall"], p[key]["rounds"][r]) for p in sweep], level) for r in range(rounds)]
    kind, _, detail = per_round[0]  # recall does not change between rounds; the kind neither
    if kind == "below":
        return kind, None, detail
    return kind, [v for _, v, _ in per_round], detail


def ratio_rounds(num: Sequence[float], den: Sequence[float]) -> dict:
    """The spread of per-round ratios num[r] / den[r]: the median is the headline ratio."""
    if len(num) != len(den):
        raise ValueError(f"ratio of {len(num)} rounds to {len(den)}")
    return spread([a / b for a, b in zip(num, den)])


def verdict(per_round: Sequence[float] | None, test: Callable[[float], bool]) -> str:
    """"met" when every round passes the test, "missed" when none does, "unclear" between;
    "missed" when nothing was measured."""
    if not per_round:
        return "missed"
    passed = sum(bool(test(v)) for v in per_round)
    return "met" if passed == len(per_round) else "missed" if passed == 0 else "unclear"
