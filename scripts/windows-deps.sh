#!/usr/bin/env bash
# The hub's libraries for the Windows builds, from Debian's own source packages: Debian ships no
# MinGW builds of them, so their sources are fetched with apt-get source through an apt
# configuration of our own (its own sources list, lists and cache under the build tree; the
# machine's lists are not touched), checked against the versions and SHA-256 sums below, unpacked
# with Debian's patches applied, and prepared for the cross build:
#   cpp-httplib  the header-only httplib.h, the same version as Linux's libcpp-httplib-dev
#   sqlite3      the single-file amalgamation sqlite3.c, made by SQLite's own build (tclsh)
#   mosquitto    the client library's sources (lib/), built by cmake/windows-deps.cmake without
#                TLS: Debian has no MinGW build of OpenSSL to link it with
# nlohmann-json is header only; the cross build uses Debian's nlohmann-json3-dev headers.
#
# Usage: scripts/windows-deps.sh [DIR]   (default build/windows-deps). Re-runnable: a package
# already prepared is kept. Licences are kept beside each result (DIR/licenses/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/windows-deps}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# package version sha256-of-dsc sha256-of-orig-tarball
pins=(
    "cpp-httplib 0.11.4+ds-1+deb12u1 a4dde747bbde7cc9fa62cdf50d61140a0eaefb7f1383497ef2d48daf3bf5f9ec 8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb"
    "sqlite3 3.40.1-2+deb12u2 ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23 aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655"
    "mosquitto 2.0.11-1.2+deb12u2 77afb2d38230b37b085ff7b363a71669951044460e28731e958c0b94019e9263 7b36a7198bce85cf31b132f5c6ee36dcf5dadf86fb768501eb1e11ce95d4f78a"
)

need_tools() {
    local missing=()
    for p in dpkg-dev tcl nlohmann-json3-dev; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 install -y -qq \
        --no-install-recommends "${missing[@]}"
}

apt_private() {
    local dir=$out/apt
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc/sources.list.d" \
        "$dir/etc/preferences.d"
    cat >"$dir/etc/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
    apt_options=(-o "Dir::Etc::sourcelist=$dir/etc/sources.list"
        -o "Dir::Etc::sourceparts=$dir/etc/sources.list.d"
        -o "Dir::Etc::preferencesparts=$dir/etc/preferences.d"
        -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
        -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
        -o "APT::Sandbox::User=$(id -un)" -o DPkg::Lock::Timeout=1200)
    if [ ! -f "$dir/updated" ]; then
        apt-get "${apt_options[@]}" -qq update && touch "$dir/updated"
    fi
}

sha_of() { sha256sum "$1" | cut -d' ' -f1; }

# Fetches and unpacks one pinned source package into $out/src/<package>.
fetch() {
    local package=$1 version=$2 dsc_sum=$3 orig_sum=$4
    local src=$out/src/$package
    [ -f "$src/.unpacked" ] && return 0
    apt_private
    local downloads=$out/downloads
    mkdir -p "$downloads"
    (cd "$downloads" && apt-get "${apt_options[@]}" -qq source --download-only "$package=$version")
    local upstream=${version%-*}
    upstream=${upstream#*:}
    local dsc=$downloads/${package}_${version}.dsc
    local orig
    orig=$(ls "$downloads/${package}_${upstream}".orig.tar.* | head -1)
    check_sum "$dsc" "$dsc_sum" || return 1
    check_sum "$orig" "$orig_sum" || return 1
    rm -rf "$src"
    mkdir -p "$out/src"
    dpkg-source --no-check -x "$dsc" "$src" >/dev/null
    touch "$src/.unpacked"
}

check_sum() {
    local file=$1 want=$2 got
    got=$(sha_of "$file")
    if [ "$got" != "$want" ]; then
        echo "windows-deps: $(basename "$file") has sha256 $got, not the pinned $want" >&2
        return 1
    fi
}

need_tools
for pin in "${pins[@]}"; do
    # shellcheck disable=SC2086
    fetch $pin
done

mkdir -p "$out/include" "$out/licenses"
# nlohmann-json: Debian's headers alone, so the cross build sees no other host header.
rm -rf "$out/include/nlohmann" && cp -r /usr/include/nlohmann "$out/include/nlohmann"
# cpp-httplib: the header as Debian ships it.
cp "$out/src/cpp-httplib/httplib.h" "$out/include/httplib.h"
cp "$out/src/cpp-httplib/LICENSE" "$out/licenses/cpp-httplib.LICENSE"
cp "$out/src/cpp-httplib/debian/copyright" "$out/licenses/cpp-httplib.copyright"

# sqlite3: the amalgamation, made once with the source tree's own build on this machine.
sqlite=$out/src/sqlite3
if [ ! -f "$out/sqlite/sqlite3.c" ]; then
    build=$out/sqlite-build
    rm -rf "$build" && mkdir -p "$build"
    (cd "$build" && "$sqlite/configure" --disable-tcl --disable-readline >/dev/null &&
        make -s sqlite3.c >/dev/null)
    mkdir -p "$out/sqlite"
    cp "$build/sqlite3.c" "$build/sqlite3.h" "$out/sqlite/"
fi
cp "$sqlite/debian/copyright" "$out/licenses/sqlite3.copyright"
# mosquitto: the sources stay where they were unpacked; its licences (EPL-2.0 or EDL-1.0).
for file in LICENSE.txt epl-v20 edl-v10; do
    cp "$out/src/mosquitto/$file" "$out/licenses/mosquitto.$file"
done
cp "$out/src/mosquitto/debian/copyright" "$out/licenses/mosquitto.copyright"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$out/licenses/nlohmann-json.copyright"
echo "windows-deps: ready in $out"
