#!/usr/bin/env bash
# Builds a coverage-guided fuzzer of the core (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs it for a bounded time.
#   tools/fuzz.sh [seconds]        default 60; extra arguments go to libFuzzer unchanged
#   STRIPEMARK_FUZZ_TARGET=estimates tools/fuzz.sh ...   the robust decision's estimates
#                                  (tests/fuzz/fuzz_estimates.cpp) instead of the annotation
# New inputs collect in build/fuzz/corpus (build/fuzz/corpus-estimates), seeded from
# tests/fuzz/corpus for the annotation; a crashing input is written to build/fuzz/crash-* and
# replays with: build/fuzz/fuzz_pipeline build/fuzz/crash-...
# Exits non-zero when the fuzzer finds a crash or an invariant violation.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${1:-60}
[ $# -gt 0 ] && shift
# libFuzzer reads a time limit of 0 as none at all.
case "$seconds" in ''|*[!0-9]*|0) echo "usage: tools/fuzz.sh [seconds >= 1] [libFuzzer args...]" >&2; exit 2 ;; esac

for p in clang libclang-rt-14-dev libtbb-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        bash tools/bootstrap.sh >/dev/null
        break
    fi
done

build=build/fuzz
target=${STRIPEMARK_FUZZ_TARGET:-pipeline}
case "$target" in
    pipeline) corpus=$build/corpus; seeds=(tests/fuzz/corpus) ;;
    estimates) corpus=$build/corpus-estimates; seeds=() ;;
    *) echo "STRIPEMARK_FUZZ_TARGET must be pipeline or estimates, got $target" >&2; exit 2 ;;
esac
bin=$build/fuzz_$target
mkdir -p "$corpus"
sources=(tests/fuzz/fuzz_$target.cpp core/*.cpp core/drivers/*.cpp)
if [ ! -x "$bin" ] || [ -n "$(find core tests/fuzz/fuzz_$target.cpp tools/fuzz.sh -newer "$bin" -print -quit)" ]; then
    echo "[fuzz] building $bin" >&2
    # -ffp-contract=off as in every build of the core: fused multiply-adds would change results.
    clang++ -std=c++20 -ffp-contract=off -O1 -g -fno-omit-frame-pointer \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
        -I. "${sources[@]}" -ltbb -o "$bin"
fi

log=$build/last-run-$target.log
echo "[fuzz] running for ${seconds}s; log in $log" >&2
set +e
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$build/" "$@" "$corpus" "${seeds[@]}" >"$log" 2>&1
status=$?
set -e

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
if [ -z "$executions" ]; then
    # A crash ends the run before the final statistics; the last status line has the count.
    executions=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
fi
echo "[fuzz] executions: ${executions:-unknown}"
if [ "$status" -ne 0 ]; then
    echo "[fuzz] FAILED (exit $status); last lines of $log:" >&2
    tail -n 40 "$log" >&2
    ls "$build"/crash-* "$build"/timeout-* "$build"/oom-* "$build"/leak-* 2>/dev/null >&2 || true
    exit 1
fi
echo "[fuzz] no crash; corpus $(ls "$corpus" | wc -l) inputs"
