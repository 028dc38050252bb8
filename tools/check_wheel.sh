#!/usr/bin/env bash
# Packaging check: what a user gets from the wheel and the sdist.
#   1. `pip wheel .` builds a wheel for this free-threaded interpreter into dist/;
#   2. a fresh virtual environment of the same interpreter, without system site-packages, takes
#      the wheel and NumPy from the index, and a smoke test runs there: import, call, the
#      console script, `python -m stripemark_cli` (and, where mypy is at hand, the stubs);
#   3. the sdist holds everything the build needs: a wheel is built from it and compared with
#      the first.
# Usage: bash tools/check_wheel.sh [PYTHON]   (default: the project's venv from tools/bootstrap.sh)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

py=${1:-$(bash tools/bootstrap.sh | tail -n 1)}
# CMake and Ninja from the interpreter's environment, when it has them.
export PATH="$(dirname "$py"):$PATH"
work=$(mktemp -d "${TMPDIR:-/tmp}/stripemark-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT
step() { echo "== $*"; }
fail() { echo "check_wheel: $*" >&2; exit 1; }

# Binary packages only, in the build environments too: NumPy's newest release may publish no
# free-threaded wheel, and pip must then take the newest one that does instead of compiling it.
export PIP_ONLY_BINARY=:all:
export PIP_DISABLE_PIP_VERSION_CHECK=1
abi=$("$py" -c 'import sys, sysconfig
print("cp%d%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
[[ $abi == *t ]] || fail "$py is not a free-threaded interpreter (ABI $abi)"

step "building the wheel into dist/"
mkdir -p dist
rm -f dist/stripemark-*.whl dist/stripemark-*.tar.gz
# A private build folder: the work tree's build/ belongs to tools/test.sh.
"$py" -m pip wheel . -w dist/ --no-deps -q -Cbuild-dir="$work/build"
wheel=$(ls dist/stripemark-*-"$abi"-*.whl 2>/dev/null | head -n 1)
[ -n "$wheel" ] || fail "no $abi wheel in dist/: $(ls dist)"
echo "$wheel"

# The files a working install needs; prints the sorted member list for the later comparison.
wheel_members() {
    "$py" - "$1" <<'EOF'
import sys, zipfile
names = sorted(zipfile.ZipFile(sys.argv[1]).namelist())
need = ["stripemark.pyi", "stripemark-stubs/__init__.pyi", "stripemark_cli/py.typed"] + [
    f"stripemark_cli/{m}.py" for m in ("__init__", "__main__", "cli", "layers", "plotting", "samples")]
missing = [n for n in need if n not in names]
if not any(n.startswith("stripemark.cpython-") and n.endswith(".so") for n in names):
    missing.append("stripemark.cpython-*.so")
entry = next(n for n in names if n.endswith(".dist-info/entry_points.txt"))
if "stripemark = stripemark_cli.cli:main" not in zipfile.ZipFile(sys.argv[1]).read(entry).decode():
    missing.append("the console script stripemark in entry_points.txt")
if missing:
    sys.exit(f"check_wheel: {sys.argv[1]} lacks {', '.join(missing)}")
print("\n".join(n for n in names if not n.endswith("/RECORD")))
EOF
}
wheel_members "$wheel" > "$work/wheel.txt"

step "installing it into a fresh virtual environment"
"$py" -m venv "$work/venv"
venv_py="$work/venv/bin/python"
grep -q "include-system-site-packages = false" "$work/venv/pyvenv.cfg" \
    || fail "the fresh venv sees system site-packages"
if "$venv_py" -c "import numpy" 2>/dev/null; then fail "the fresh venv already has NumPy"; fi
"$venv_py" -m pip install -q "$wheel"

step "smoke test"
mkdir "$work/smoke"
(
    cd "$work/smoke"  # away from the work tree, so that only the installed files can be imported
    "$venv_py" - <<'EOF'
import pathlib, sys
import numpy as np
import stripemark
from stripemark_cli import samples

assert pathlib.Path(stripemark.__file__).with_name("stripemark.pyi").is_file(), "no stub"
assert stripemark.__all__ == ["annotate_scanlines"], stripemark.__all__
x, y = samples.sample_layer()
for cast in (np.float64, np.float32):
    ids = stripemark.annotate_scanlines(x.astype(cast), y.astype(cast))
    assert ids.dtype == np.int32 and ids.shape == x.shape and ids.max() > 10, ids
assert not sys._is_gil_enabled(), "importing stripemark turned the GIL on"
np.savez("path.npz", x=x, y=y)
print("import and call: ok")
EOF
    "$work/venv/bin/stripemark" | grep -q "^sample layer: [0-9]* points, [0-9]* scanlines" \
        || fail "the console script did not annotate the sample layer"
    "$work/venv/bin/stripemark" path.npz -o ids.csv >/dev/null
    [ "$(head -n 1 ids.csv)" = "scanline_id" ] || fail "the console script wrote no ids"
    if "$work/venv/bin/stripemark" missing.csv -o never.npy 2>err.txt; then
        fail "a missing input did not fail"
    fi
    [ "$(wc -l < err.txt)" -eq 1 ] && [ ! -e never.npy ] || fail "bad error handling: $(cat err.txt)"
    "$venv_py" -m stripemark_cli --help >/dev/null
    echo "console script and python -m stripemark_cli: ok"
)
if "$py" -m mypy --version >/dev/null 2>&1; then
    # The installed stubs, seen as a user's type checker sees them.
    (cd "$work/smoke" && "$py" -m mypy --strict --no-incremental --python-executable "$venv_py" \
        "$here/tests/typing/usage.py") || fail "mypy rejects the installed stubs"
else
    echo "(mypy not installed: installed stubs not type-checked)"
fi

step "building the sdist"
if "$py" -c "import build" 2>/dev/null; then
    "$py" -m build --sdist -o "$work/sdist" . >/dev/null
else
    # Without the build frontend, the backend itself, in the current environment.
    mkdir -p "$work/sdist"
    "$py" -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' \
        "$work/sdist" >/dev/null
fi
sdist=$(ls "$work"/sdist/stripemark-*.tar.gz)
"$py" - "$sdist" <<'EOF'
import sys, tarfile
names = {n.split("/", 1)[1] for n in tarfile.open(sys.argv[1]).getnames() if "/" in n}
need = ["CMakeLists.txt", "pyproject.toml", "README.md", "stripemark.pyi", "core/pipeline.cpp",
        "core/pipeline.hpp", "module/module.cpp", "python/stripemark_cli/cli.py",
        "python/stripemark_cli/py.typed", "examples/dask_layers.py"]
missing = [n for n in need if n not in names]
stray = sorted(n for n in names if n.split("/")[0] in ("build", "dist", ".git"))
if missing or stray:
    sys.exit(f"check_wheel: sdist lacks {missing} or holds {stray[:5]}")
EOF
echo "$sdist"

step "building a wheel from the sdist"
"$py" -m pip wheel "$sdist" -w "$work/from-sdist" --no-deps -q
second=$(ls "$work"/from-sdist/stripemark-*-"$abi"-*.whl)
wheel_members "$second" > "$work/second.txt"
diff -u "$work/wheel.txt" "$work/second.txt" || fail "the wheel from the sdist holds other files"
echo "packaging check passed: $(basename "$wheel")"
