#!/usr/bin/env bash
# Prepares everything the build and the tests need on a fresh Debian machine:
#   1. Debian packages for the native build (compiler, CMake, oneTBB, GoogleTest, clang for fuzzing);
#   2. a free-threaded CPython (found on PATH, named by STRIPEMARK_PYTHON, or built from source);
#   3. a virtual environment with the Python build and test requirements;
#   4. h5py, which publishes no free-threaded wheel: built once from source against Debian's
#      libhdf5-dev into a wheel folder of the cache, and installed from there.
# Everything lands in a cache outside the repository (STRIPEMARK_CACHE, default ~/.cache/stripemark)
# so later runs and fresh clones reuse it. Prints the venv's python path on its last line.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}
mkdir -p "$cache"
log() { echo "[bootstrap] $*" >&2; }
# One bootstrap at a time per cache: two clones set up at once would build and install into the
# same CPython, venv and wheel folder. The lock is released when this script ends.
exec 8>"$cache/bootstrap.lock"
flock 8
# The lock alone, with nothing set up: how a test shows that a second bootstrap waits.
if [ -n "${STRIPEMARK_BOOTSTRAP_LOCK_ONLY:-}" ]; then
    echo "[bootstrap] the lock of $cache taken; set up nothing (STRIPEMARK_BOOTSTRAP_LOCK_ONLY)"
    exit 0
fi
# shellcheck source=debian_source.sh
. "$here/tools/debian_source.sh"

# --- 1. Debian packages -------------------------------------------------------------------------
apt_packages=(build-essential cmake ninja-build pkg-config libtbb-dev libgtest-dev
              clang libclang-rt-14-dev xz-utils dpkg-dev
              libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
              libreadline-dev libncurses-dev uuid-dev libhdf5-dev
              chromium chromium-driver)
missing=()
for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# --- 2. A free-threaded CPython -----------------------------------------------------------------
is_free_threaded() {
    "$1" -c 'import sys, sysconfig; sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") else 1)' 2>/dev/null
}

py=""
if [ -n "${STRIPEMARK_PYTHON:-}" ]; then
    is_free_threaded "$STRIPEMARK_PYTHON" || { log "STRIPEMARK_PYTHON=$STRIPEMARK_PYTHON is not a free-threaded CPython"; exit 1; }
    py=$STRIPEMARK_PYTHON
else
    for cand in python3.14t python3.13t; do
        if command -v "$cand" >/dev/null && is_free_threaded "$(command -v "$cand")"; then
            py=$(command -v "$cand"); break
        fi
    done
fi

if [ -z "$py" ]; then
    version=3.13.5
    prefix="$cache/cpython-${version}t"
    if ! is_free_threaded "$prefix/bin/python3.13t"; then
        log "building free-threaded CPython $version into $prefix (a few minutes, once)"
        work=$(mktemp -d "$cache/build.XXXXXX")
        trap 'rm -rf "$work"' EXIT
        debian_source "$work" trixie python3.13
        tarball=$DEBIAN_SOURCE_TARBALL
        case "$tarball" in
            */python3.13_${version}.orig.*) ;;
            *) log "Debian's stable release now ships $(basename "$tarball"); building that instead of $version" ;;
        esac
        tar -xf "$tarball" -C "$work"
        src=$(find "$work" -maxdepth 1 -type d -name "Python-3.13*" | head -n1)
        (cd "$src" && ./configure --disable-gil --prefix="$prefix" --with-ensurepip=install >"$work/configure.log" 2>&1 \
            && make -j"$(nproc)" >"$work/make.log" 2>&1 && make install >"$work/install.log" 2>&1) \
            || { log "CPython build failed; last lines:"; tail -n 30 "$work"/*.log >&2; exit 1; }
        rm -rf "$work"; trap - EXIT
    fi
    py="$prefix/bin/python3.13t"
fi
log "free-threaded interpreter: $py"

# --- 3. The virtual environment -----------------------------------------------------------------
req="$here/tools/requirements.txt"
extras="$here/tools/requirements-extras.txt"
dask="$here/tools/requirements-dask.txt"
hdf5="$here/tools/requirements-hdf5.txt"
hdf5_build="$here/tools/requirements-hdf5-build.txt"
key=$( { "$py" -c 'import sys; print(sys.version)'; cat "$req" "$extras" "$dask" "$hdf5" "$hdf5_build"; } | sha256sum | cut -c1-12)
venv="$cache/venv-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
    log "creating virtual environment $venv"
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    "$venv/bin/python" -m pip install -q --only-binary=:all: -r "$req" -r "$extras" >&2
    "$venv/bin/python" -m pip install -q --prefer-binary -r "$dask" >&2
    # --- 4. h5py from source, once per interpreter and release: the wheel stays in the cache.
    wheels="$cache/wheels-$("$py" -c 'import sys; print(sys.version.split()[0])')t-$(sha256sum "$hdf5" "$hdf5_build" | sha256sum | cut -c1-12)"
    if ! ls "$wheels"/h5py-*.whl >/dev/null 2>&1; then
        log "building h5py from source against Debian's libhdf5-dev into $wheels (once)"
        builder=$(mktemp -d "$cache/h5py-build.XXXXXX")
        trap 'rm -rf "$builder"' EXIT
        "$py" -m venv "$builder/venv"
        "$builder/venv/bin/python" -m pip install -q --only-binary=:all: -r "$req" -r "$hdf5_build" >&2
        HDF5_PKGCONFIG_NAME=hdf5 "$builder/venv/bin/python" -m pip wheel -q --no-deps \
            --no-build-isolation --no-binary=h5py -r "$hdf5" -w "$builder/wheels" >&2 \
            || { log "the h5py build failed"; exit 1; }
        mkdir -p "$wheels" && mv "$builder"/wheels/h5py-*.whl "$wheels"/
        rm -rf "$builder"; trap - EXIT
    fi
    "$venv/bin/python" -m pip install -q --no-index --find-links "$wheels" -r "$hdf5" >&2
    touch "$venv/.complete"
fi
echo "$venv/bin/python"
