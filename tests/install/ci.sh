#!/usr/bin/env bash
# The package as users get it: a release build configured for /usr (no sanitizers), its
# Debian package checked, unpacked and run, then installed with dpkg on this machine, used from
# the system paths and purged again. The installing step needs root and runs in CI
# (CI=true) or when TAVIK_DEB_INSTALL=1 is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/package
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DTAVIK_BUILD_TESTS=OFF -DTAVIK_SANITIZE=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j2 >"$log" 2>&1 || { cat "$log"; exit 1; }
if [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ]; then
    export TAVIK_DEB_INSTALL=${TAVIK_DEB_INSTALL:-1}
fi
export TAVIK_SIM_BUS=TavikTestBus-package
bash tests/install/deb_test.sh "$build"
bash tests/install/install_test.sh "$build"
