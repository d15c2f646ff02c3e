#!/usr/bin/env bash
# Builds the Debian package of a build with CPack and checks it: its control data
# (dpkg-deb -I), its files (dpkg-deb -c), and that the unpacked tree drives a virtual board.
# With TAVIK_DEB_INSTALL=1 (root) it also installs the package with dpkg, uses it from the
# system paths and removes it again.
#
# usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
slot=""
sim=""
installed=""
cleanup() {
    [ -n "$slot" ] && "$sim" unplug "$slot" >/dev/null 2>&1
    [ -n "$installed" ] && dpkg -P tavik-usb-io >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name 'tavik-usb-io_*.deb' | head -n1)
[ -n "$deb" ] || fail "no package built"
echo "package: $(basename "$deb")"

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavik-usb-io ] || fail "Package is '$(field Package)'"
version=$(sed -n 's/^project(TavikUSBIO VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture '$(field Architecture)'"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer is '$(field Maintainer)'"
depends=$(field Depends)
for lib in libc6 libstdc++6 libudev1; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends '$depends' lacks $lib (shlibdeps)"
done
[[ "$info" == *" shlibs"* ]] || fail "no shlibs control file"
[[ "$info" == *" triggers"* ]] || fail "no ldconfig trigger"
[[ "$info" == *" postinst"* ]] || fail "no postinst (udev reload)"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
has() { grep -Eq "^\./usr/$1\$" <<<"$files" || fail "package lacks /usr/$1"; }
has 'include/TavikD\.h'
has 'lib/([a-z0-9_-]+/)?libTavikD\.so\.1(\.[0-9]+)*'
has 'lib/([a-z0-9_-]+/)?libTavikD\.so'
for card in 0 1 2 3; do has "lib/([a-z0-9_-]+/)?tavikd/TavikE$card"; done
has 'bin/tavik'
has 'bin/tavik-sim'
has 'lib/([a-z0-9_-]+/)?pkgconfig/tavikd\.pc'
has 'lib/([a-z0-9_-]+/)?cmake/TavikD/TavikDConfig\.cmake'
has 'lib/udev/rules\.d/60-tavik\.rules'
has 'lib/python3/dist-packages/tavik/__init__\.py'
echo "control data and files as expected"

# The unpacked tree works where it lies: tools find the library, the library its servers.
dpkg-deb -x "$deb" "$work/root"
sim=$work/root/usr/bin/tavik-sim
slot=$("$sim" plug 2)
"$work/root/usr/bin/tavik" -c 2 write-digital 0x99
"$sim" show --json | grep -q '"slot":'"$slot"',"present":true,[^}]*"digital_outputs":153,' ||
    fail "unpacked tavik did not set the outputs"
echo "unpacked package drives a virtual board"

if [ "${TAVIK_DEB_INSTALL:-0}" = 1 ]; then
    dpkg-query -W tavik-usb-io >/dev/null 2>&1 && fail "tavik-usb-io is already installed"
    installed=yes
    dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    /usr/bin/tavik -c 2 write-digital 0x66
    "$sim" show --json | grep -q '"slot":'"$slot"',"present":true,[^}]*"digital_outputs":102,' ||
        fail "installed tavik did not set the outputs"
    out=$(cd / && env -u TAVIKD_LIBRARY -u LD_LIBRARY_PATH -u PYTHONPATH /usr/bin/python3 -c '
import tavik
with tavik.Board(2) as board:
    board.digital_outputs = 0x24
    print(board.reported_card)
')
    [ "$out" = 2 ] || fail "installed Python package printed '$out'"
    pkg-config --cflags --libs tavikd >/dev/null || fail "pkg-config does not know tavikd"
    dpkg -P tavik-usb-io >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P failed"; }
    installed=""
    [ ! -e /usr/bin/tavik ] || fail "/usr/bin/tavik left after removal"
    echo "installed with dpkg, used from the system paths, removed"
fi
echo "deb test passed"
