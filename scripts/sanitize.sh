#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer run (gcc, build/asan):
#   1. builds the core, the C++ tests and the Python module with -fsanitize=address,undefined
#      (every report aborts: -fno-sanitize-recover=all, halt_on_error);
#   2. runs the C++ tests with LeakSanitizer on;
#   3. runs the Python tests with that module first on PYTHONPATH (the module installed in
#      the venv is left alone) and the sanitizer runtime preloaded into the interpreter;
#   4. runs a dedicated leak check of the module: a short mixed workload of every engine
#      operation (tests/soak/memory_soak.py --quick) under LeakSanitizer, failing on any leak whose
#      allocation stack passes through project code.
# Any sanitizer report, leak of project memory or failing test fails the run.
#
# Why the Python tests run with detect_leaks=0: CPython does not free its interned strings,
# static types and module state at exit, so LeakSanitizer reports thousands of interpreter
# allocations after every run. A suppression matching interpreter frames would also hide
# project leaks (every allocation the module makes is reached through the interpreter's
# frames), so step 4 instead attributes each reported leak by its own stack.
#
# Usage: scripts/sanitize.sh            (PY=path/to/python3.12 to pick the interpreter)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/asan
py=${PY:-.venv/bin/python}
jobs=${JOBS:-2}

cmake -S . -B "$build" -DMORVALEN_SANITIZE=ON -DMORVALEN_BUILD_TESTS=ON -DMORVALEN_BUILD_MODULE=ON \
  -DMORVALEN_BUILD_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(realpath "$py")" \
  -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$build/build.log" | head -n 80; echo "build in $build failed" >&2; exit 1; }

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
common=allocator_may_return_null=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1

echo "== sanitize: C++ tests (ASan, UBSan, LSan)"
ASAN_OPTIONS=$common:detect_leaks=1 "$build/morvalen_tests" --gtest_brief=1 >"$build/cpp_tests.log" 2>&1 ||
  { tail -n 80 "$build/cpp_tests.log"; echo "sanitize: C++ tests failed" >&2; exit 1; }
tail -n 1 "$build/cpp_tests.log"

# The interpreter is not built with the sanitizer, so its runtime must be loaded first; the
# C++ runtime is preloaded too, because the sanitizer resolves __cxa_throw at start-up and
# the interpreter itself does not link it.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# Both modules (morvalen_py and the morvalen package's native part) must come from the build.
for name in morvalen_py morvalen._native; do
  module=$(PYTHONPATH="$build" LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 "$py" -c \
    "import $name; print($name.__file__)")
  case "$module" in
    "$PWD/$build/"*) ;;
    *) echo "sanitize: expected $name from $build, got $module" >&2; exit 1 ;;
  esac
done

# PYTHONMALLOC=malloc routes every Python object through the sanitizer's allocator, so
# overruns of objects that the binding reads or builds are caught too.
# The one deselected test asks for a 2^62-byte reservation on purpose: the sanitizer's
# allocator reports an allocation beyond its maximum size instead of letting operator new
# throw std::bad_alloc, so that test can only run in the ordinary build.
# The sharded-engine tests are left out: the preloaded sanitizer runtime is inherited by the
# cluster's own processes, which are not built for it and die. The sharded engine is Python
# over morvalen.Engine, whose native code the other tests exercise here.
echo "== sanitize: Python tests (ASan, UBSan)"
PYTHONPATH="$build" LD_PRELOAD="$preload" PYTHONMALLOC=malloc ASAN_OPTIONS=$common:detect_leaks=0 \
  "$py" -m pytest -q -p no:cacheprovider \
  --deselect tests/python/test_morvalen_py_engine.py::test_huge_reservation_is_a_python_error_not_a_crash \
  --ignore tests/python/test_morvalen_distributed.py

echo "== sanitize: leak check of the module (LSan)"
logs="$build/lsan"
rm -rf "$logs" && mkdir -p "$logs"
PYTHONPATH="$build" LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=$common:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=40:log_path="$logs/leak":exitcode=0 \
  "$py" tests/soak/memory_soak.py --quick >/dev/null
"$py" - "$logs" "$PWD" <<'EOF'
"""Fails when a reported leak was allocated by project code: the core, the module's own
code or the pybind11 code compiled into it.

Not counted: leaks reached only through the interpreter (CPython's at-exit state), strings
that the interpreter interns (immortal in CPython 3.12, one per distinct name), and what
the module's one-time registration creates (type objects and pybind11's per-process
internals, alive for the whole process by design)."""
import pathlib
import re
import sys

logs, root = pathlib.Path(sys.argv[1]), sys.argv[2]
record = re.compile(r"(Direct|Indirect) leak of ")
project = re.compile(r"morvalen|pybind11|" + re.escape(root) + r"/(core|bindings)/")
excused = re.compile(r"(PyInit|pybind11_init|pybind11_exec)_morvalen_py|PyUnicode_InternFromString|"
                     r"PyUnicode_InternInPlace")
blocks = []
for log in sorted(logs.glob("leak*")):
    text = log.read_text(errors="replace")
    if "ERROR: AddressSanitizer" in text or "runtime error:" in text:
        sys.exit(f"sanitizer error in the leak check:\n{text[:6000]}")
    blocks += [b for b in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text) if record.match(b)]
ours = [b for b in blocks if project.search(b) and not excused.search(b)]
if ours:
    sys.exit("project memory leaked:\n" + "\n".join(ours)[:20000])
print(f"   no project leaks ({len(blocks)} interpreter-only leak records set aside)")
EOF
echo "sanitize: C++ tests, Python tests and leak check ran clean"
