#!/usr/bin/env bash
# The MQTT scale benchmark (bench/mqtt_scale.py): builds the release programs it needs, raises
# the descriptor limit for thousands of connections and runs it in namespaces of its own, so a
# run never meets another run's broker, boards or servers. Needs root for the namespaces.
#   bash bench/mqtt_scale.sh [--real 10] [--boards 4] [--synthetic 1000] [--seconds 10] ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f build/release/CMakeCache.txt ]; then cmake --preset release >/dev/null; fi
cmake --build --preset release -j2 --target tavik-hub tavik-sim mqtt_scale >/dev/null
# As many as the hard limit allows: the broker and the swarm each hold one per hub.
ulimit -n "$(ulimit -Hn)"
exec testing/isolate.sh /usr/bin/python3 bench/mqtt_scale.py --bin "$root/build/release/bin" "$@"
