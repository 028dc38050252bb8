#!/usr/bin/env bash
# Runs the whole Python test suite against a build of the extension (and of the test-only
# module) instrumented with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
py=$(bash tools/bootstrap.sh | tail -n 1)
export PATH="$(dirname "$py"):$PATH"

build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIPEMARK_BUILD_TESTS=ON \
      -DSTRIPEMARK_SANITIZE=address,undefined -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$build" --target stripemark _stripemark_testing

# The interpreter itself is not instrumented, so the ASan runtime has to be loaded first.
# PYTHONMALLOC=malloc routes Python's own allocations through it too; the free-threaded build
# only knows its mimalloc allocators, so there ASan sees the module's and NumPy's buffers
# (which come from malloc) but not Python objects. CPython keeps objects alive at exit by
# design, so leak checking is left to the reference-count and RSS tests.
# libstdc++ goes in with it: the interpreter does not link it, and ASan can only intercept
# C++ exceptions (__cxa_throw) from a libstdc++ that is loaded when ASan starts.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so.6)"
if ! "$py" -c 'import sysconfig, sys; sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") else 1)'; then
    export PYTHONMALLOC=malloc
fi
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$here/$build${PYTHONPATH:+:$PYTHONPATH}"
export STRIPEMARK_TESTING_MODULES="$here/$build/testing-modules"
export STRIPEMARK_SANITIZED=address,undefined
"$py" -c 'import stripemark, sys; assert "asan" in open("/proc/self/maps").read(); print("sanitized module:", stripemark.__file__)'
"$py" -m pytest -p no:cacheprovider "$@"
