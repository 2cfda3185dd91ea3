"""Type checking as users run it: mypy --strict over user programs and the examples, with the
installed packages (morvalen and the morvalen_py stubs)."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRAMS = Path(__file__).parent / "mypy_programs"
# Every example, with the pydocs package they import; the demo's own packages, absent here,
# count as untyped (pyproject.toml).
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def mypy(*paths):
    cache = ROOT / "build" / "mypy-cache"
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), *map(str, paths)],
        capture_output=True, text=True, cwd=ROOT,
    )


@pytest.mark.parametrize("paths", [[PROGRAMS / "uses_the_types.py"], EXAMPLES], ids=["user program", "examples"])
def test_strict_mypy_accepts(paths):
    result = mypy(*paths)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_mypy_refuses_a_string_as_a_modality():
    result = mypy(PROGRAMS / "modality_as_str.py")
    assert result.returncode == 1
    assert 'modality_as_str.py:6: error: Argument "modality" to "add" of "Engine" has incompatible type "str"' in result.stdout
