#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it as a user would: a C program built with
# pkg-config and one built with find_package(TavikD), the installed tavik command and the
# installed Python package, all against a virtual board plugged with the installed tavik-sim.
# Then builds a wheel of python/ offline (pip with Debian's setuptools and wheel), installs it
# with pip into the same prefix and runs the Python tests against that installed package.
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
for f in include/TavikD.h bin/tavik bin/tavik-sim lib/udev/rules.d/60-tavik.rules \
    lib/sysusers.d/tavik.conf share/man/man1/tavik.1 share/man/man1/tavik-sim.1 \
    share/man/man8/TavikE0.8 share/bash-completion/completions/tavik \
    share/zsh/vendor-completions/_tavik lib/python3/dist-packages/tavik/py.typed; do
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

# The Python package finds the library installed with it, with no variable to help it.
version=$(sed -n 's/^project(TavikUSBIO VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
out=$(cd / && PYTHONPATH=$prefix/lib/python3/dist-packages LD_PRELOAD=${TAVIK_TEST_PRELOAD:-} \
    env -u TAVIKD_LIBRARY -u LD_LIBRARY_PATH python3 -c '
import os, tavik
with tavik.Board(1) as board:
    board.digital_outputs = 0x3C
    print(tavik.__version__, os.path.realpath(tavik.raw.library()._name), board.analog_inputs)
')
[ "$out" = "$version $(realpath "$libdir/libTavikD.so.1") (12, 34)" ] ||
    fail "installed Python package printed '$out'"
[ "$(outputs)" = 60 ] || fail "installed Python package: outputs $(outputs), not 60"

# A wheel, built offline from a copy of the sources (the build writes into its source folder).
mkdir -p "$work/src"
cp "$here/../../CMakeLists.txt" "$work/src/"
cp -r "$here/../../python" "$work/src/python"
rm -rf "$work/src/python/tavik/_install.py" "$work/src/python/build" "$work/src/python"/*.egg-info
# Debian's interpreter, with Debian's pip, setuptools and wheel: nothing is fetched.
py=/usr/bin/python3
pip=($py -m pip --disable-pip-version-check --no-cache-dir --no-input)
"${pip[@]}" wheel --no-build-isolation --no-deps --no-index -w "$work/wheels" "$work/src/python" \
    >"$work/wheel.log" 2>&1 || { cat "$work/wheel.log"; fail "pip wheel failed"; }
wheel=$(find "$work/wheels" -name "tavik-$version-py3-none-any.whl")
[ -n "$wheel" ] || fail "no wheel tavik-$version-py3-none-any.whl: $(ls "$work/wheels")"
$py - "$wheel" "$version" <<'PY' || fail "the wheel's contents"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
for needed in ("tavik/py.typed", "tavik/_install.py", "tavik/raw.py", "tavik/board.py"):
    assert needed in names, f"{needed} missing from the wheel: {names}"
record = zipfile.ZipFile(sys.argv[1]).read("tavik/_install.py").decode()
assert f"VERSION = {sys.argv[2]!r}" in record, record
PY
# pip install of the folder itself (as `pip install ./python`), into a prefix of its own.
pip_prefix=$work/pip-prefix
"${pip[@]}" install --no-build-isolation --no-deps --no-index --prefix "$pip_prefix" \
    "$work/src/python" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install failed"; }
site=$(dirname "$(find "$pip_prefix" -path '*/tavik/__init__.py' | head -n1)")
site=$(dirname "$site")
# It finds a library installed into the prefix it was installed in (Debian's pip puts
# PREFIX/local/lib/python3.X/dist-packages: its lib directory is two levels up).
pip_lib=$(dirname "$(dirname "$site")")
ln -s "$libdir/libTavikD.so.1" "$pip_lib/libTavikD.so.1"
out=$(cd / && PYTHONPATH=$site LD_PRELOAD=${TAVIK_TEST_PRELOAD:-} \
    env -u TAVIKD_LIBRARY -u LD_LIBRARY_PATH $py -c '
import tavik
print(tavik.__version__, tavik.__file__, tavik.raw.library()._name)
')
[ "$out" = "$version $site/tavik/__init__.py $pip_lib/libTavikD.so.1" ] ||
    fail "pip-installed package printed '$out'"

# The Python tests against the pip-installed package.
"$prefix/bin/tavik-sim" unplug "$slot" >/dev/null
slot=""
mkdir "$work/tests"
cp "$here/../../python/tests/"*.py "$work/tests/"
(cd "$work/tests" && PYTHONPATH=$site TAVIK_TEST_INSTALLED=1 TAVIK_SIM=$prefix/bin/tavik-sim \
    TAVIK_BIN=$libdir/tavikd TAVIKD_LIBRARY=$libdir/libTavikD.so.1 PYTHONDONTWRITEBYTECODE=1 \
    LD_PRELOAD=${TAVIK_TEST_PRELOAD:-} $py -m unittest -q test_raw test_board) \
    >"$work/pytest.log" 2>&1 || { cat "$work/pytest.log"; fail "Python tests against the pip-installed package"; }
echo "Python tests against the pip-installed package: $(tail -n 1 "$work/pytest.log")"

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
