#!/usr/bin/env bash
# The hub's web panel in a real browser: Debian's chromium and chromedriver, headless, driven by
# python3-selenium, against tavik-hub on a free loopback port and a virtual board on a bus of its
# own. Installs what it needs (root, Debian apt reachable) and builds the debug preset's hub and
# tavik-sim; the screenshots land in build/debug/panel-shots.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/setup.sh --only chromium chromium-driver python3-selenium fonts-dejavu-core

cmake --preset debug >/dev/null
cmake --build --preset debug --target tavik-hub tavik tavik-sim TavikE0 TavikE1 TavikE2 TavikE3
build=$PWD/build/debug
tag=$(printf '%s' "$build" | md5sum | cut -c1-8)

# Debian's interpreter: python3-selenium is installed for it, whatever python3 is first on PATH.
TAVIK_HUB=$build/bin/tavik-hub \
TAVIK_SIM=$build/bin/tavik-sim \
TAVIK_SIM_BUS=TavikTestBus-panel-$tag \
TAVIK_PANEL_SHOTS=$build/panel-shots \
PYTHONDONTWRITEBYTECODE=1 \
    timeout 900 /usr/bin/python3 tests/hub/panel_test.py
