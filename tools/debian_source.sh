# Sourced by the set-up scripts. debian_source DIR SUITE PACKAGE[=VERSION] downloads a Debian
# source package into DIR through a private source list, so that the system's apt
# configuration stays untouched. apt checks the downloaded files against the signed index of
# the Debian archive; the upstream tarball's SHA-256 is then compared once more with the one
# the .dsc lists. Sets DEBIAN_SOURCE_DSC and DEBIAN_SOURCE_TARBALL to the two files.
debian_source() {
    local dir=$1 suite=$2 spec=$3
    local name=${spec%%=*}
    mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" \
        > "$dir/apt/sources.list"
    local aptopts=(-o Dir::Etc::SourceList="$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
                   -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache"
                   -o APT::Sandbox::User=root)
    apt-get "${aptopts[@]}" update -qq >&2
    (cd "$dir" && apt-get "${aptopts[@]}" source --download-only "$spec" >&2)
    rm -rf "$dir/apt"
    DEBIAN_SOURCE_DSC=$(ls "$dir/${name}"_*.dsc 2>/dev/null | head -n 1)
    DEBIAN_SOURCE_TARBALL=$(ls "$dir/${name}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n 1)
    if [ -z "$DEBIAN_SOURCE_DSC" ] || [ -z "$DEBIAN_SOURCE_TARBALL" ]; then
        echo "no source package $spec in Debian $suite" >&2
        return 1
    fi
    local want have
    want=$(awk '/^Checksums-Sha256:/{f=1;next} f&&/^ /{print} f&&!/^ /{f=0}' "$DEBIAN_SOURCE_DSC" \
           | awk -v n="$(basename "$DEBIAN_SOURCE_TARBALL")" '$3==n{print $1}')
    have=$(sha256sum "$DEBIAN_SOURCE_TARBALL" | awk '{print $1}')
    if [ -z "$want" ] || [ "$want" != "$have" ]; then
        echo "checksum mismatch for $DEBIAN_SOURCE_TARBALL" >&2
        return 1
    fi
}
