#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (root, apt reachable). Re-runnable.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config file libgtest-dev libgmock-dev libudev-dev python3
    python3-setuptools python3-wheel python3-pip mypy man-db
    libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
    libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt openssl iproute2 "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
