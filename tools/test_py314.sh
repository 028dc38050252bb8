#!/usr/bin/env bash
# Builds the module and runs the C++ tests, the Python test suite and the packaging check on
# CPython 3.14 (the standard, GIL build), which this machine's C library is too old to run.
# Debian's unstable suite has it as binary packages, so it runs in a minimal Debian sid tree:
#   1. `debootstrap --variant=minbase sid` makes the tree and apt-get, run in it through chroot,
#      adds the interpreter, the compiler and the libraries the build needs;
#   2. the Python packages come as cp314 wheels, downloaded here with pip for that interpreter
#      and installed in the tree without any index (--no-index --find-links);
#   3. the work tree is mounted into the tree at its own path and the tests run there, with no
#      network but a loopback interface.
# The tree, its virtual environment and the wheels are cached under the project's cache
# (STRIPEMARK_CACHE, default ~/.cache/stripemark), keyed by the package lists, so a later run
# only builds and tests. The leg needs root (chroot, mounts); where that, debootstrap, the
# Debian packages or the wheels cannot be had it prints one line saying so and exits with 0.
# Everything runs in a private mount namespace: whatever is mounted ends with the run, even
# when it is killed, and the mounts are never seen outside it.
# Arguments go to pytest. STRIPEMARK_DEBIAN_MIRROR names another Debian mirror.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}
mirror=${STRIPEMARK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=sid
interpreter=python3.14
packages=(python3.14 python3.14-dev python3.14-venv g++ cmake ninja-build libtbb-dev libgtest-dev mount)
# The wheels pip may take for an interpreter of that tree: CPython 3.14, its ABI, and the
# manylinux policies up to manylinux_2_28 (each given, since older pips do not widen a policy
# to the older ones).
wheel_tags=(--only-binary=:all: --python-version 314 --implementation cp --abi cp314)
for minor in $(seq 28 -1 17); do wheel_tags+=(--platform "manylinux_2_${minor}_x86_64"); done
wheel_tags+=(--platform manylinux2014_x86_64 --platform manylinux2010_x86_64 --platform manylinux1_x86_64)
requirements=(tools/requirements.txt tools/requirements-extras.txt tools/requirements-dask.txt
              tools/requirements-hdf5.txt)

skip() { echo "== SKIPPED the CPython 3.14 tests: $*"; exit 0; }
fail() { echo "test_py314: $*" >&2; exit 1; }

# --- Inside the tree: the build and the tests -----------------------------------------------
if [ "${STRIPEMARK_PY314_STAGE:-}" = inside ]; then
    venv=$STRIPEMARK_PY314_VENV
    py="$venv/bin/python"
    export PATH="$venv/bin:$PATH"
    # Every pip run, the build environments of the packaging check included, takes the
    # downloaded wheels and nothing else.
    export PIP_NO_INDEX=1 PIP_FIND_LINKS=$STRIPEMARK_PY314_WHEELS PIP_DISABLE_PIP_VERSION_CHECK=1
    if [ ! -f "$venv/.complete" ]; then
        echo "== creating $venv"
        rm -rf /opt/stripemark-venv-*
        "$interpreter" -m venv "$venv"
        "$py" -m pip install -q --only-binary=:all: "${requirements[@]/#/-r}"
        touch "$venv/.complete"
    fi
    echo "== $("$py" -c 'import sys; print("CPython", sys.version.split()[0])'), $(g++ --version | head -n 1)"
    "$py" -m pip install --no-build-isolation -q .
    echo "== C++ tests"
    cmake -S . -B build/py314-tests -G Ninja -DSTRIPEMARK_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
    cmake --build build/py314-tests
    ctest --test-dir build/py314-tests --output-on-failure -j2
    echo "== Python tests"
    # The tree holds no browser: the browser test runs on the host's legs, and says so here.
    STRIPEMARK_NO_BROWSER="the CPython 3.14 tree holds no browser; the host's legs drive it" \
    STRIPEMARK_TESTING_MODULES="$here/build/py314-tests/testing-modules" "$py" -m pytest -p no:cacheprovider "$@"
    echo "== wheel and sdist"
    bash tools/check_wheel.sh "$py"
    exit 0
fi

# --- Outside: checks, then the rest in a private mount namespace ------------------------------
if [ -z "${STRIPEMARK_PY314_STAGE:-}" ]; then
    export PATH="$PATH:/usr/sbin:/sbin"  # debootstrap, chroot
    [ "$(id -u)" -eq 0 ] || skip "they need root for chroot and mounts"
    [ "$(uname -m)" = x86_64 ] || skip "the wheels are taken for x86_64, this is $(uname -m)"
    unshare --mount --propagation private true 2>/dev/null || skip "no private mount namespace can be made here"
    if ! command -v debootstrap >/dev/null; then
        # Installed here rather than by tools/bootstrap.sh: without it only this leg is skipped.
        echo "== installing debootstrap" >&2
        { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
            || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap; }
        } >/dev/null 2>&1 || skip "debootstrap is not installed and apt-get cannot install it"
    fi
    python3 -m pip --version >/dev/null 2>&1 || skip "no python3 with pip here to download the cp314 wheels"
    STRIPEMARK_PY314_STAGE=namespace exec unshare --mount --propagation private bash "$0" "$@"
fi

mkdir -p "$cache"
# One run at a time builds or uses the cached tree.
exec 9>"$cache/py314.lock"
flock 9

key() { { printf '%s\n' "$@"; cat "${requirements[@]}" 2>/dev/null; } | sha256sum | cut -c1-12; }
root_key=$(printf '%s\n' "$suite" "${packages[@]}" | sha256sum | cut -c1-12)
root="$cache/py314-root-$root_key"
wheels_key=$(key "${wheel_tags[@]}")
wheels="$cache/py314-wheels-$wheels_key"

# The mount points at or below $1, deepest (latest) first.
mounts_below() {
    awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/self/mounts | tac
}
unmount_below() {
    local m
    for m in $(mounts_below "$1"); do umount "$m" 2>/dev/null || umount -l "$m"; done
    [ -z "$(mounts_below "$1")" ] || fail "cannot unmount everything below $1: $(mounts_below "$1" | tr '\n' ' ')"
}
# Removes a folder only once nothing is mounted below it: a bound work tree is on the same
# file system, so --one-file-system alone would not keep rm out of it.
remove_tree() {
    unmount_below "$1"
    rm -rf --one-file-system "$1"
}
in_root() {
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "${@:2}"
}

trap 'unmount_below "$root"; unmount_below "$root.partial"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- The Debian tree ------------------------------------------------------------------------
if [ ! -f "$root/.complete" ]; then
    tmp="$root.partial"
    remove_tree "$tmp"
    remove_tree "$root"
    log="$cache/py314-root.log"
    echo "== making a Debian $suite tree with ${packages[*]} in $root (once)"
    if ! debootstrap --variant=minbase "$suite" "$tmp" "$mirror" >"$log" 2>&1; then
        unmount_below "$tmp"
        skip "debootstrap of Debian $suite from $mirror failed ($(grep -m1 '^E:' "$log" || tail -n 1 "$log")); log in $log"
    fi
    unmount_below "$tmp"  # debootstrap's own mounts, should it leave any
    mount -t proc proc "$tmp/proc"
    # A mirror may serve its last signed index for a while after its validity date; the
    # signature is still checked.
    apt=(apt-get -o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -y -qq)
    if ! in_root "$tmp" "${apt[@]}" update >>"$log" 2>&1 || ! in_root "$tmp" "${apt[@]}" install "${packages[@]}" >>"$log" 2>&1; then
        skip "the Debian $suite packages cannot be installed ($(grep -m1 '^E:' "$log" || tail -n 1 "$log")); log in $log"
    fi
    in_root "$tmp" apt-get clean
    unmount_below "$tmp"
    touch "$tmp/.complete"
    mv "$tmp" "$root"
fi

# --- The wheels -----------------------------------------------------------------------------
if [ ! -f "$wheels/.complete" ]; then
    remove_tree "$wheels.partial"
    remove_tree "$wheels"
    echo "== downloading the cp314 wheels into $wheels (once)"
    if ! python3 -m pip download -q "${wheel_tags[@]}" -d "$wheels.partial" "${requirements[@]/#/-r}" \
        >"$cache/py314-wheels.log" 2>&1; then
        skip "the cp314 wheels cannot be downloaded ($(grep -m1 'ERROR' "$cache/py314-wheels.log" || tail -n 1 "$cache/py314-wheels.log"))"
    fi
    touch "$wheels.partial/.complete"
    mv "$wheels.partial" "$wheels"
fi

# Trees and wheels of earlier package lists: the lock keeps any other run out of them, and
# nothing is mounted in them in this namespace.
for old in "$cache"/py314-root-* "$cache"/py314-wheels-*; do
    case $old in "$root" | "$wheels") ;; *) [ ! -d "$old" ] || remove_tree "$old" ;; esac
done

# --- The run --------------------------------------------------------------------------------
# The tree onto itself first, so that its root is a mount point: the packaging check makes a
# mount namespace of its own in there, which needs one.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t tmpfs stripemark-tmp "$root/tmp"
mount -t tmpfs stripemark-shm "$root/dev/shm"
mkdir -p "$root$here" "$root/var/cache/stripemark-wheels"
mount --bind "$here" "$root$here"
mount --bind -o ro "$wheels" "$root/var/cache/stripemark-wheels"
# The real layers, read-only, where the tests look for them (beside the work tree, and the
# project machine's shared folder), when they are there.
while read -r data; do
    if [ -d "$data" ]; then
        mkdir -p "$root$data"
        mount --bind -o ro "$data" "$root$data"
    fi
done < <(printf '%s\n' "$(dirname "$here")/shared/data" /work/shared/data | sort -u)
# The tests run in a network namespace of their own, with only a loopback interface: nothing
# but the cache is used, and the servers the tests start (Dask's scheduler and its HTTP server,
# which asks for port 8787) take their ports without meeting those of whatever else runs on the
# machine. The default route leads to the loopback, so that Dask, which finds its own address
# by asking for the route to an outside one, is answered 127.0.0.1 instead of an error.
net=()
netup='ip link set lo up && ip route add default dev lo src 127.0.0.1'
if command -v ip >/dev/null && unshare --net bash -c "$netup" 2>/dev/null; then
    net=(unshare --net bash -c "$netup"' && exec "$@"' _)
else
    echo "(the network namespace is not available: the tests share the machine's network)"
fi
status=0
"${net[@]}" chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 CI="${CI:-}" \
    STRIPEMARK_PY314_STAGE=inside STRIPEMARK_PY314_VENV="/opt/stripemark-venv-$wheels_key" \
    STRIPEMARK_PY314_WHEELS=/var/cache/stripemark-wheels \
    bash -c 'cd "$1" && shift && exec bash tools/test_py314.sh "$@"' _ "$here" "$@" || status=$?
exit "$status"
