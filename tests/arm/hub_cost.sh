#!/usr/bin/env bash
# The hub's cost under emulation against the same run on this machine: hub_bench of the release
# build and of the arm64 build (under qemu-user) run side by side, each in namespaces of its own,
# and the ratios of their figures (arm64 under qemu / x86_64). A benchmark, not a test: under
# emulation an absolute figure means little, the ratio says what the emulator costs the hub.
# usage: hub_cost.sh [hub_bench options]   (default --runs 3 --seconds 5; needs build/release and
#                                          build/arm64)
set -euo pipefail
cd "$(dirname "$0")/../.."
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--runs 3 --seconds 5)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for b in release arm64; do
    [ -x "build/$b/bin/hub_bench" ] || { echo "no build/$b/bin/hub_bench" >&2; exit 2; }
done
echo "load before: $(cat /proc/loadavg)"
testing/isolate.sh build/release/bin/hub_bench "${args[@]}" >"$work/x86_64.txt" 2>&1 &
native=$!
testing/isolate.sh build/arm64/bin/hub_bench "${args[@]}" >"$work/arm64.txt" 2>&1 &
emulated=$!
wait "$native" || { cat "$work/x86_64.txt"; exit 1; }
wait "$emulated" || { cat "$work/arm64.txt"; exit 1; }
echo "load after: $(cat /proc/loadavg)"
for a in x86_64 arm64; do
    echo "=== $a"
    cat "$work/$a.txt"
done
python3 - "$work/x86_64.txt" "$work/arm64.txt" <<'EOF'
import re, sys

def figures(path):
    """The medians of hub_bench's summary (the middle of min/median/max), by phase and name."""
    out, phase = {}, None
    for line in open(path):
        if re.match(r"inputs (still|moving)", line):
            phase = line.split(" (")[0]
        elif phase and (m := re.match(
                r"  hub [\d.]+/([\d.]+)/[\d.]+ ms/s.*its servers [\d.]+/([\d.]+)/", line)):
            out[f"hub, {phase}"], out[f"its servers, {phase}"] = map(float, m.groups())
        elif phase and (m := re.match(r"  floor [\d.]+/([\d.]+)/", line)):
            out[f"floor, {phase}"] = float(m.group(1))
        m = re.match(r"history of one hour: +\d+ samples written in ([\d.]+) s", line)
        if m:
            out["history, one hour written (s)"] = float(m.group(1))
        m = re.match(r"CSV export.*hub CPU ([\d.]+) s", line)
        if m:
            out["CSV export, hub CPU (s)"] = float(m.group(1))
    return out

native, emulated = figures(sys.argv[1]), figures(sys.argv[2])
print("\nmedians: x86_64 | arm64 under qemu-user | ratio (CPU in ms per s of wall)")
for name, value in native.items():
    if name in emulated and value > 0:
        print(f"  {name:34} {value:8.2f} | {emulated[name]:8.2f} | {emulated[name] / value:5.2f}")
EOF
