#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a user would: a C program built with
# pkg-config and one built with find_package(TavikD), the installed tavik command and the
# installed Python package, all against a virtual board plugged with the installed tavik-sim.
#
# usage: install_test.sh BUILD_DIR
# environment: TAVIK_SIM_BUS (the test's own bus); TAVIK_TEST_CFLAGS (compiler flags the
# consumers need, e.g. the sanitizers of the build); TAVIK_TEST_PRELOAD (libraries the
# uninstrumented Python interpreter must load first).
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
prefix=$work/prefix
slot=""
cleanup() {
    [ -n "$slot" ] && "$prefix/bin/tavik-sim" unplug "$slot" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# The files, in the usual places.
libdir=$(dirname "$(find "$prefix" -name 'libTavikD.so.1' | head -n1)")
[ -n "$libdir" ] || fail "libTavikD.so.1 not installed"
for f in include/TavikD.h bin/tavik bin/tavik-sim lib/udev/rules.d/60-tavik.rules; do
    [ -e "$prefix/$f" ] || fail "$f not installed"
done
for f in libTavikD.so libTavikD.so.1 pkgconfig/tavikd.pc cmake/TavikD/TavikDConfig.cmake \
    cmake/TavikD/TavikDConfigVersion.cmake tavikd/TavikE0 tavikd/TavikE1 tavikd/TavikE2 \
    tavikd/TavikE3; do
    [ -e "$libdir/$f" ] || fail "$libdir/$f not installed"
done
[ -L "$libdir/libTavikD.so.1" ] || fail "libTavikD.so.1 is not the soname link"
soname=$(objdump -p "$libdir/libTavikD.so.1" | awk '/SONAME/ {print $2}')
[ "$soname" = "libTavikD.so.1" ] || fail "soname is '$soname'"
[ -f "$prefix/lib/python3/dist-packages/tavik/board.py" ] || fail "Python package not installed"

# Build the consumers.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs tavikd)
echo "pkg-config --cflags --libs tavikd: $flags"
# shellcheck disable=SC2086
cc ${TAVIK_TEST_CFLAGS:-} "$here/consumer/consumer.c" $flags -o "$work/consumer-pc"
cmake -S "$here/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="${TAVIK_TEST_CFLAGS:-}" >"$work/consumer-cmake.log" ||
    { cat "$work/consumer-cmake.log"; fail "find_package(TavikD) project did not configure"; }
cmake --build "$work/consumer-cmake" >"$work/consumer-build.log" ||
    { cat "$work/consumer-build.log"; fail "find_package(TavikD) project did not build"; }

# Run everything against a virtual board at card 1.
slot=$("$prefix/bin/tavik-sim" plug 1)
"$prefix/bin/tavik-sim" set "$slot" analog 1 12 >/dev/null
"$prefix/bin/tavik-sim" set "$slot" analog 2 34 >/dev/null
outputs() {
    "$prefix/bin/tavik-sim" show --json | python3 -c \
        "import json,sys; print([b for b in json.load(sys.stdin)['boards'] if b['slot']==$slot][0]['digital_outputs'])"
}

out=$(LD_LIBRARY_PATH=$libdir "$work/consumer-pc" 1 0xA5)
[ "$out" = "card 1 analog 12 34" ] || fail "pkg-config consumer printed '$out'"
[ "$(outputs)" = 165 ] || fail "pkg-config consumer: outputs $(outputs), not 165"

out=$("$work/consumer-cmake/consumer" 1 0x5A)
[ "$out" = "card 1 analog 12 34" ] || fail "find_package consumer printed '$out'"
[ "$(outputs)" = 90 ] || fail "find_package consumer: outputs $(outputs), not 90"

out=$("$prefix/bin/tavik" -c 1 write-digital 0x0F read-all-analog)
[ "$out" = "12 34" ] || fail "installed tavik printed '$out'"
[ "$(outputs)" = 15 ] || fail "installed tavik: outputs $(outputs), not 15"

out=$(PYTHONPATH=$prefix/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir \
    LD_PRELOAD=${TAVIK_TEST_PRELOAD:-} TAVIKD_LIBRARY='' python3 -c '
import tavik
with tavik.Board(1) as board:
    board.digital_outputs = 0x3C
    print(tavik.raw.library()._name, board.analog_inputs)
')
case "$out" in
*libTavikD.so*" (12, 34)") ;;
*) fail "installed Python package printed '$out'" ;;
esac
[ "$(outputs)" = 60 ] || fail "installed Python package: outputs $(outputs), not 60"

# Every server the installed library started has ended.
for _ in $(seq 100); do
    left=""
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in "$libdir"/tavikd/TavikE*) left="$left ${p#/proc/}" ;; esac
    done
    [ -z "$left" ] && break
    sleep 0.05
done
[ -z "$left" ] || fail "I/O servers left running:$left"
echo "install test passed"
