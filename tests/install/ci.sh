#!/usr/bin/env bash
# The project as users get it: a release build configured for /usr (no sanitizers) installed
# into a temporary prefix and used (install_test.sh: C consumers, the tools, the Python package
# from CMake and from pip), then the Debian packages built, checked with lintian, unpacked and
# run, and, in CI (CI=true, root) or with TAVIK_DEB_INSTALL=1, installed with dpkg, used from the
# system paths and purged (deb_test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
# What packaging needs beyond the build: Debian's tools for packages, lintian, pip's backend, and
# every Build-Depends of debian/control (the hub's libraries among them).
bash scripts/setup.sh debhelper lintian dh-python pybuild-plugin-pyproject python3-setuptools \
    python3-wheel python3-pip bash-completion man-db dpkg-dev libcpp-httplib-dev \
    nlohmann-json3-dev libsqlite3-dev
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
bash tests/install/install_test.sh "$build"
bash tests/install/deb_test.sh "$build/debian"
