"""MORVALEN_HUGE_PAGES=0: the index's large blocks come from the ordinary heap, without the
huge-page advice, and the engine answers exactly as with it."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

# Builds an engine whose vectors take more than the allocator's 4 MiB threshold, saves it,
# and prints its answers and whether any mapping of the process carries the huge-page advice
# ("hg" among the VmFlags of /proc/self/smaps). NumPy's own advice is turned off first, so
# only the engine's blocks can carry it.
SCRIPT = r"""
import json, sys
import numpy as np
from numpy._core import multiarray
multiarray._set_madvise_hugepage(False)
import morvalen

rng = np.random.default_rng(5)
base = rng.standard_normal((3000, 384)).astype(np.float32)
e = morvalen.Engine(384, graph="diverse", threads=1)
e.add(base)
e.save(sys.argv[1])
loaded = morvalen.Engine.load(sys.argv[1])
ids, dist = loaded.search(base[:20], k=5, ef=40)
flags = [line.split()[1:] for line in open("/proc/self/smaps") if line.startswith("VmFlags:")]
print(json.dumps({"ids": ids.tolist(), "dist": dist.tolist(), "advised": any("hg" in f for f in flags)}))
"""


def run(tmp_path: Path, setting: str | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k != "MORVALEN_HUGE_PAGES"}
    if setting is not None:
        env["MORVALEN_HUGE_PAGES"] = setting
    path = tmp_path / f"engine-{setting}.snap"
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(path)], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


@pytest.mark.skipif(not Path("/proc/self/smaps").exists(), reason="needs Linux's /proc")
def test_huge_pages_off_gives_the_same_answers_without_the_advice(tmp_path: Path) -> None:
    default, off = run(tmp_path, None), run(tmp_path, "0")
    assert off["ids"] == default["ids"] and off["dist"] == default["dist"]
    assert not off["advised"]
    if Path("/sys/kernel/mm/transparent_hugepage/enabled").exists():
        assert default["advised"]
