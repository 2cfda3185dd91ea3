#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with ASan and UBSan) into build/fuzz, writes the seed
# corpora, replays every saved regression input, then fuzzes each target for a bounded time.
# Any crash, sanitizer report, leak, timeout or over-allocation fails the run; the input is
# left under build/fuzz/artifacts/<target>/ and belongs under fuzz/regressions/<target>/.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]      (default: $FUZZ_SECONDS or 60)
#        FUZZ_TARGETS="query tokenizer" scripts/fuzz.sh 600
#        scripts/fuzz.sh 0                          (build and replay regressions only)
#        FUZZ_SEED=N picks libFuzzer's random seed (1 by default, so CI runs start alike)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-60}}
targets=${FUZZ_TARGETS:-snapshot_load query tokenizer}
build=build/fuzz
jobs=${JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$build" -DMORVALEN_BUILD_FUZZ=ON -DMORVALEN_SANITIZE=ON \
  -DMORVALEN_BUILD_MODULE=OFF -DMORVALEN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 ||
  { grep -E -B2 -A8 'error|Error' "$build/build.log" | head -n 80; echo "build in $build failed" >&2; exit 1; }

rm -rf "$build/seeds"
"$build/morvalen_seed_corpus" "$build/seeds" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Per-target limits: a snapshot may not make the loader allocate more than a small multiple
# of its own size, so single allocations are capped well below what the inputs justify.
malloc_limit() {
  case "$1" in
    snapshot_load) echo 64 ;;
    *) echo 256 ;;
  esac
}

for t in $targets; do
  bin="$build/${t}_fuzz"
  regressions=(fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== $t: replaying ${#regressions[@]} regression inputs"
    "$bin" -rss_limit_mb=2048 -malloc_limit_mb="$(malloc_limit "$t")" -timeout=10 "${regressions[@]}" \
      >"$build/$t.replay.log" 2>&1 || { tail -n 60 "$build/$t.replay.log"; echo "fuzz: $t regression failed" >&2; exit 1; }
  fi
done

[ "$seconds" -gt 0 ] || { echo "fuzz: regressions replayed (no fuzzing asked for)"; exit 0; }

for t in $targets; do
  mkdir -p "$build/work/$t" "$build/artifacts/$t"
  log="$build/$t.log"
  echo "== $t: fuzzing for ${seconds}s"
  if ! "$build/${t}_fuzz" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb="$(malloc_limit "$t")" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t/" "$build/work/$t" "$build/seeds/$t" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz: $t found a failing input, saved under $build/artifacts/$t/" >&2
    exit 1
  fi
  final=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed -E 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+//' || true)
  execs=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  echo "   $execs executions; $final"
done
echo "fuzz: all targets ran clean"
