#!/usr/bin/env bash
# Runs tests/tsan/tsan_stress (the chunked stages and the whole pipeline from several threads at
# once) under ThreadSanitizer. Exits non-zero on any report or on a result that differs from the
# single-threaded one.
#
# Debian's libtbb is not instrumented, so ThreadSanitizer would not see the pool's own
# synchronisation and would report every hand-off of a chunk result as a race. Instead of
# suppressing those (which would hide real races in the jobs too), the library is rebuilt with
# -fsanitize=thread from Debian's source package of the installed version, once, into a cache
# outside the repository (STRIPEMARK_CACHE, default ~/.cache/stripemark).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$here/tools/debian_source.sh"
cd "$here"
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}
log() { echo "[tsan] $*" >&2; }

for p in build-essential cmake ninja-build dpkg-dev libtbb-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        bash tools/bootstrap.sh >/dev/null
        break
    fi
done

# --- oneTBB with ThreadSanitizer, matching the installed headers' version -----------------------
version=$(dpkg-query -W -f='${Version}' libtbb-dev)
version=${version%+b[0-9]*}  # a binary-only rebuild has no source of its own
tbb=$cache/onetbb-tsan-${version//[^A-Za-z0-9.+-]/_}
if [ ! -f "$tbb/.complete" ]; then
    log "building oneTBB $version with ThreadSanitizer into $tbb (about a minute, once)"
    rm -rf "$tbb"
    debian_source "$tbb" bookworm "onetbb=$version"
    dsc=$DEBIAN_SOURCE_DSC
    # Unpacks and applies Debian's patches, so the library is the one the headers belong to.
    dpkg-source -x "$dsc" "$tbb/src" >"$tbb/unpack.log" 2>&1 || { tail -n 20 "$tbb/unpack.log" >&2; exit 1; }
    # The policy minimum lets newer CMake releases configure the library's old project file.
    /usr/bin/cmake -S "$tbb/src" -B "$tbb/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
        -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF -DTBBMALLOC_BUILD=OFF -DTBB_STRICT=OFF \
        >"$tbb/configure.log" 2>&1 || { tail -n 30 "$tbb/configure.log" >&2; exit 1; }
    ninja -C "$tbb/build" -j"$(nproc)" tbb >"$tbb/build.log" 2>&1 || { tail -n 30 "$tbb/build.log" >&2; exit 1; }
    lib=$(dirname "$(find "$tbb/build" -name 'libtbb.so.12' | head -n 1)")
    ln -sfn "$lib" "$tbb/lib"
    rm -rf "$tbb"/onetbb_*
    touch "$tbb/.complete"
fi

# --- The stress program ----------------------------------------------------------------------
build=build/tsan
bin=$build/tsan_stress
mkdir -p "$build"
if [ ! -x "$bin" ] || [ -n "$(find core tests/tsan tools/tsan.sh "$tbb/.complete" -newer "$bin" -print -quit)" ]; then
    log "building $bin"
    # g++, like the library above: both must use the same ThreadSanitizer runtime.
    g++ -std=c++20 -ffp-contract=off -O1 -g -fsanitize=thread -I. -isystem "$tbb/src/include" \
        tests/tsan/tsan_stress.cpp core/*.cpp core/drivers/*.cpp -L"$tbb/lib" -Wl,-rpath,"$tbb/lib" -ltbb -o "$bin"
fi
ldd "$bin" | grep -qF "$tbb" || { log "$bin does not load the instrumented libtbb"; exit 1; }

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
out=$build/last-run.log
run() {
    set +e
    timeout 170 "$@" "$bin" >"$out" 2>&1
    status=$?
    set -e
}
run
if [ "$status" -ne 0 ] && grep -q "unexpected memory mapping" "$out"; then
    # GCC 12's runtime cannot map its shadow under the address randomisation of newer kernels.
    log "retrying without address randomisation"
    run setarch "$(uname -m)" -R
fi
cat "$out"
if [ "$status" -ne 0 ] || grep -q "WARNING: ThreadSanitizer" "$out"; then
    log "FAILED (exit $status)"
    exit 1
fi
log "no ThreadSanitizer reports"
