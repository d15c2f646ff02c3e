#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (root, apt reachable). Re-runnable.
#
#   scripts/setup.sh [PACKAGE...]         those and more
#   scripts/setup.sh --only PACKAGE...    those alone (for a script that needs a few)
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config file libgtest-dev libgmock-dev libudev-dev python3
    python3-setuptools python3-wheel python3-pip mypy man-db
    libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
    libmosquitto-dev libssl-dev mosquitto mosquitto-clients python3-paho-mqtt openssl iproute2 "$@")
if [ "${1:-}" = --only ]; then
    shift
    packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    # Bounded, and waiting for another apt (a second run beside this one) rather than failing.
    timeout 1500 apt-get -o DPkg::Lock::Timeout=1200 update -qq
    timeout 2400 apt-get -o DPkg::Lock::Timeout=1200 install -y -qq --no-install-recommends "${missing[@]}"
fi
