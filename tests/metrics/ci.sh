#!/usr/bin/env bash
# The hub's /metrics scraped by Debian's real Prometheus: the hub, a mosquitto broker and
# Prometheus on free loopback ports in namespaces of the test's own (testing/isolate.sh).
# Installs prometheus and mosquitto when missing (root, Debian apt reachable) and builds the
# debug preset's hub and tavik-sim.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup.sh --only prometheus mosquitto python3-paho-mqtt

cmake --preset debug >/dev/null
cmake --build --preset debug --target tavik-hub tavik-sim TavikE0 TavikE1 TavikE2 TavikE3
TAVIK_BIN=$PWD/build/debug/bin \
PATH=/usr/sbin:/sbin:$PATH \
PYTHONDONTWRITEBYTECODE=1 \
    timeout 600 testing/isolate.sh /usr/bin/python3 tests/metrics/test_metrics.py -v
