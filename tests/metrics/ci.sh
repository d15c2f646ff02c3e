#!/usr/bin/env bash
# The hub's /metrics scraped by Debian's real Prometheus: the hub, a mosquitto broker and
# Prometheus on free loopback ports in namespaces of the test's own (testing/isolate.sh).
# Installs prometheus and mosquitto when missing (root, Debian apt reachable) and builds the
# debug preset's hub and tavik-sim.
set -euo pipefail
cd "$(dirname "$0")/../.."

packages=(prometheus mosquitto python3-paho-mqtt)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 apt-get update -qq
    timeout 900 apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset debug >/dev/null
cmake --build --preset debug --target tavik-hub tavik-sim TavikE0 TavikE1 TavikE2 TavikE3
TAVIK_BIN=$PWD/build/debug/bin \
PATH=/usr/sbin:/sbin:$PATH \
PYTHONDONTWRITEBYTECODE=1 \
    timeout 600 testing/isolate.sh /usr/bin/python3 tests/metrics/test_metrics.py -v
