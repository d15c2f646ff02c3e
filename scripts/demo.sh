#!/usr/bin/env bash
# Quick start: installs what the build needs, builds the release preset and runs the demo on a
# virtual board plugged at card 0.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release/bin
if [ -x "$bin/tavik-sim" ] && [ -x "$bin/tavik-demo" ]; then
    slot=$("$bin/tavik-sim" plug 0)
    trap '"$bin/tavik-sim" unplug "$slot" >/dev/null' EXIT
    "$bin/tavik-demo" 0
else
    "$bin/tavik-first-card"
fi
