#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree (dpkg-buildpackage, debian/), checks
# each package's control data and files, runs lintian, and drives a virtual board with the
# unpacked packages. With TAVIK_DEB_INSTALL=1 (root) it also installs the packages with dpkg,
# uses each from the system paths (a C program through pkg-config and through CMake, the tools,
# the man pages, the completions, the udev rule and its group, the server diagnostics, the
# Python package and its tests) and purges them again.
#
# usage: deb_test.sh [OUTPUT_DIR]   (the packages and lintian's report are kept there if given)
# environment: TAVIK_SIM_BUS (the test's own bus)
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/../..")
here=$source_dir/tests/install
work=$(mktemp -d)
keep=${1:-}
slot=""
sim=""
installed=""
packages=(libtavikd1 libtavikd-dev tavik-tools python3-tavik)
cleanup() {
    [ -n "$slot" ] && [ -n "$sim" ] && "$sim" unplug "$slot" >/dev/null 2>&1
    [ -n "$installed" ] && dpkg_waiting -P "${packages[@]}" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# dpkg, waiting while another installation holds its lock (CI machines install concurrently).
dpkg_waiting() {
    local log=$work/dpkg.log
    for _ in $(seq 180); do
        dpkg "$@" >"$log" 2>&1 && return 0
        grep -q 'lock' "$log" || { cat "$log"; return 1; }
        sleep 5
    done
    cat "$log"
    return 1
}
# The digital outputs of the virtual board in $slot, from tavik-sim's JSON.
outputs() {
    "$sim" show --json | /usr/bin/python3 -c '
import json, sys
slot = int(sys.argv[1])
print(next(b["digital_outputs"] for b in json.load(sys.stdin)["boards"] if b["slot"] == slot))
' "$slot"
}

# --- build -----------------------------------------------------------------------------------
# From the files git knows (and new ones not ignored), so that no build tree of the checkout
# leaks into the package.
mkdir "$work/src"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$work/src"
# Debian's own interpreter and tools build Debian packages, whatever else PATH holds.
(cd "$work/src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -b -us -uc -j2) \
    >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage failed"; }
version=$(sed -n 's/^project(TavikUSBIO VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
changes=$work/tavik-usb-io_${version}_$arch.changes
[ -f "$changes" ] || fail "no $changes (debian/changelog's version differs from CMake's $version?)"
deb() {
    local a=$arch
    [ "$1" = python3-tavik ] && a=all
    echo "$work/$1_${version}_$a.deb"
}
for p in "${packages[@]}"; do
    [ -f "$(deb "$p")" ] || fail "package $p not built"
done
echo "built: $(cd "$work" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"

# --- control data ----------------------------------------------------------------------------
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in "${packages[@]}"; do
    [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version '$(field "$p" Version)', not $version"
    [[ "$(field "$p" Maintainer)" == *"<"*"@"*">" ]] || fail "$p: Maintainer '$(field "$p" Maintainer)'"
done
for p in libtavikd1 libtavikd-dev; do
    [ "$(field "$p" Multi-Arch)" = same ] || fail "$p is not Multi-Arch: same"
done
[ "$(field python3-tavik Architecture)" = all ] || fail "python3-tavik is not Architecture: all"
depends_on() {  # PACKAGE REGEX: one of PACKAGE's dependencies matches
    local depends
    depends=$(field "$1" Depends | tr ',' '\n' | sed 's/^ *//')
    grep -Eqx "$2" <<<"$depends" || fail "$1 Depends '$(field "$1" Depends)' lacks $2"
}
depends_on libtavikd1 'libc6 \(>= [^)]*\)'
depends_on libtavikd1 'libstdc\+\+6 \(>= [^)]*\)'
depends_on libtavikd1 'libudev1 \(>= [^)]*\)'
depends_on libtavikd-dev "libtavikd1 \(= $version\)"
depends_on tavik-tools "libtavikd1 \(>= $version\)"
depends_on tavik-tools 'adduser'
depends_on python3-tavik "libtavikd1 \(>= $version\)"
depends_on python3-tavik 'python3(:any)?( \(.*\))?'
control=$(dpkg-deb -I "$(deb libtavikd1)")
[[ "$control" == *" symbols"* ]] || fail "libtavikd1 has no symbols file"
[[ "$control" == *" triggers"* ]] || fail "libtavikd1 has no ldconfig trigger"
echo "control data as expected"

# --- files -----------------------------------------------------------------------------------
files() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
has() {  # PACKAGE REGEX...
    local p=$1 list
    list=$(files "$p")
    shift
    for f in "$@"; do
        grep -Eqx "$f" <<<"$list" || fail "$p lacks $f"
    done
}
lacks() {  # PACKAGE REGEX...
    local p=$1 list
    list=$(files "$p")
    shift
    for f in "$@"; do
        ! grep -Eq "$f" <<<"$list" || fail "$p holds $f, which belongs elsewhere"
    done
}
lib='/usr/lib/[a-z0-9_-]+'
has libtavikd1 "$lib/libTavikD\.so\.1" "$lib/libTavikD\.so\.$version" \
    "$lib/tavikd/TavikE[0]" "$lib/tavikd/TavikE1" "$lib/tavikd/TavikE2" "$lib/tavikd/TavikE3" \
    '/usr/share/man/man8/TavikE0\.8\.gz' '/usr/share/man/man8/TavikE3\.8\.gz'
lacks libtavikd1 'include/' 'libTavikD\.so$' 'pkgconfig' '/usr/bin/'
has libtavikd-dev '/usr/include/TavikD\.h' "$lib/libTavikD\.so" "$lib/pkgconfig/tavikd\.pc" \
    "$lib/cmake/TavikD/TavikDConfig\.cmake" "$lib/cmake/TavikD/TavikDConfigVersion\.cmake"
lacks libtavikd-dev 'libTavikD\.so\.' 'TavikE'
has tavik-tools '/usr/bin/tavik' '/usr/bin/tavik-sim' '/usr/share/man/man1/tavik\.1\.gz' \
    '/usr/share/man/man1/tavik-sim\.1\.gz' '/lib/udev/rules\.d/60-tavik\.rules' \
    '/usr/share/bash-completion/completions/tavik' \
    '/usr/share/bash-completion/completions/tavik-sim' \
    '/usr/share/bash-completion/completions/tavik-hub' \
    '/usr/share/zsh/vendor-completions/_tavik' '/usr/lib/sysusers\.d/tavik\.conf' \
    '/usr/share/metainfo/org\.example\.tavik\.tools\.metainfo\.xml'
lacks tavik-tools 'libTavikD' 'TavikE[0-3]$' 'dist-packages' 'tavik-demo'
has python3-tavik '/usr/lib/python3/dist-packages/tavik/__init__\.py' \
    '/usr/lib/python3/dist-packages/tavik/py\.typed' \
    '/usr/lib/python3/dist-packages/tavik/_install\.py' \
    "/usr/lib/python3/dist-packages/tavik-$version\.dist-info/METADATA"
echo "files as expected"

# --- lintian ---------------------------------------------------------------------------------
# Errors and warnings fail; what remains (info, pedantic) is printed for the record.
lintian --info --display-info --pedantic --fail-on error,warning "$changes" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt"; fail "lintian found errors or warnings"; }
echo "lintian: no errors or warnings; $(grep -c '^[IP]: ' "$work/lintian.txt" || true) info/pedantic tags:"
grep '^[IP]: ' "$work/lintian.txt" | sort -u | sed 's/^/    /' || true
if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work/lintian.txt" "$keep/"
fi

# --- unpacked --------------------------------------------------------------------------------
# The unpacked packages work where they lie: the tools with the unpacked library, the library
# with its servers beside it.
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$work/root"; done
libdir=$(dirname "$(find "$work/root" -name libTavikD.so.1)")
sim=$work/root/usr/bin/tavik-sim
slot=$("$sim" plug 2)
LD_LIBRARY_PATH=$libdir "$work/root/usr/bin/tavik" -c 2 write-digital 0x99
[ "$(outputs)" = 153 ] || fail "unpacked tavik: outputs $(outputs), not 153"
echo "unpacked packages drive a virtual board"

[ "${TAVIK_DEB_INSTALL:-0}" = 1 ] || { echo "deb test passed (not installed)"; exit 0; }

# --- installed -------------------------------------------------------------------------------
for p in "${packages[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" == *"ok installed" ]] &&
        fail "$p is already installed"
done
installed=yes
debs=()
for p in "${packages[@]}"; do debs+=("$(deb "$p")"); done
dpkg_waiting -i "${debs[@]}" || fail "dpkg -i failed"
sim=/usr/bin/tavik-sim
clean_env=(env -u TAVIKD_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH)

# libtavikd1 and libtavikd-dev: C programs built against the system's files.
cc "$here/consumer/consumer.c" $(pkg-config --cflags --libs tavikd) -o "$work/consumer-pc"
cmake -S "$here/consumer" -B "$work/consumer-cmake" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package(TavikD) project did not build"; }
"$sim" set "$slot" analog 1 12 >/dev/null
"$sim" set "$slot" analog 2 34 >/dev/null
for consumer in "$work/consumer-pc" "$work/consumer-cmake/consumer"; do
    out=$("${clean_env[@]}" "$consumer" 2 0x5A)
    [ "$out" = "card 2 analog 12 34" ] || fail "$consumer printed '$out'"
    [ "$(outputs)" = 90 ] || fail "$consumer: outputs $(outputs), not 90"
done

# tavik-tools: the command, its diagnostics switch, its pages and completions, the udev rule.
"${clean_env[@]}" /usr/bin/tavik -c 2 write-digital 0x66
[ "$(outputs)" = 102 ] || fail "installed tavik: outputs $(outputs), not 102"
"${clean_env[@]}" TAVIK_DIAGNOSTICS=1 /usr/bin/tavik -c 2 read-all >/dev/null 2>"$work/diag.txt"
grep -q '^TavikE2: board attached: ' "$work/diag.txt" ||
    { cat "$work/diag.txt"; fail "TAVIK_DIAGNOSTICS=1 did not report the attached board"; }
for page in tavik tavik-sim TavikE0 TavikE3; do
    man -w "$page" >/dev/null 2>&1 || fail "no man page $page"
done
completion=$(bash -c 'source /usr/share/bash-completion/bash_completion
    for c in tavik tavik-sim tavik-hub; do __load_completion "$c" && complete -p "$c"; done')
for c in _tavik _tavik_sim _longopt; do
    [[ "$completion" == *"-F $c "* ]] || fail "bash completion lacks $c: $completion"
done
getent group tavik >/dev/null || fail "the group tavik was not created"
grep -q 'GROUP="tavik", MODE="0660", TAG+="uaccess"' /lib/udev/rules.d/60-tavik.rules ||
    fail "the udev rule lacks the group rule"

# python3-tavik: the package as installed, found without any help, and its tests against it.
system_library=$(realpath /usr/lib/*/libTavikD.so.1 | head -n1)
out=$(cd / && "${clean_env[@]}" /usr/bin/python3 -c '
import os, tavik
with tavik.Board(2) as board:
    board.digital_outputs = 0x24
    print(tavik.__version__, os.path.realpath(tavik.raw.library()._name), board.reported_card)
')
[ "$out" = "$version $system_library 2" ] || fail "installed Python package printed '$out'"
[ "$(outputs)" = 36 ] || fail "installed Python package: outputs $(outputs), not 36"
"$sim" unplug "$slot" >/dev/null
slot=""
tavikd=$(dirname "$system_library")/tavikd
mkdir "$work/tests"
cp "$source_dir"/python/tests/*.py "$work/tests/"
(cd "$work/tests" && "${clean_env[@]}" TAVIK_TEST_INSTALLED=1 TAVIK_SIM=$sim TAVIK_BIN=$tavikd \
    TAVIKD_LIBRARY="$system_library" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m unittest -q test_raw test_board) >"$work/pytest.log" 2>&1 ||
    { cat "$work/pytest.log"; fail "the Python tests failed against the installed package"; }
echo "Python tests against the installed package: $(tail -n 1 "$work/pytest.log")"

dpkg_waiting -P "${packages[@]}" || fail "dpkg -P failed"
installed=""
for f in /usr/bin/tavik /usr/include/TavikD.h /usr/lib/python3/dist-packages/tavik \
    /lib/udev/rules.d/60-tavik.rules; do
    [ ! -e "$f" ] || fail "$f left after purge"
done
compgen -G '/usr/lib/*/libTavikD.so*' >/dev/null && fail "libTavikD left after purge"
echo "installed with dpkg, used from the system paths, purged"
echo "deb test passed"
