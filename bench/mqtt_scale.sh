#!/usr/bin/env bash
# The MQTT scale benchmark (bench/mqtt_scale.py) in one command: builds the release programs it
# needs and runs it in PID, mount and network namespaces of its own, with a tmpfs for its files,
# so a run never meets another run's broker, boards or servers, sends nothing beyond its own
# loopback, and leaves nothing behind: when it ends, or its time is up, the kernel ends every
# process it started. Needs root (the namespaces, and descriptors for thousands of connections).
#   bash bench/mqtt_scale.sh [--real 10] [--boards 4] [--synthetic 1000] [--seconds 10] ...
# TAVIK_SCALE_TIMEOUT (seconds, default 1800) bounds the whole run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$(id -u)" != 0 ]; then
    echo "mqtt_scale: needs root for its namespaces" >&2
    exit 2
fi
if [ ! -f build/release/CMakeCache.txt ]; then cmake --preset release >/dev/null; fi
cmake --build --preset release -j2 --target tavik-hub tavik-sim mqtt_scale TavikE0 TavikE1 \
    TavikE2 TavikE3 >/dev/null
# Inside: a /proc of the new PID namespace, a tmpfs on /tmp for the broker's files and the
# hubs' runtime directories, and (from isolate.sh) a network namespace with loopback only, where
# the widest port range serves thousands of connections and their TIME_WAITs. The time limit is
# the namespace's first process: it stops the benchmark with SIGTERM (which stops what it
# started), kills it 20 s later, and as it ends the kernel ends whatever is left.
exec unshare --pid --fork --kill-child --mount --propagation private --mount-proc \
    bash -c 'mount -t tmpfs -o mode=1777,size=4g tmpfs /tmp &&
             exec testing/isolate.sh bash -c "sysctl -q -w net.ipv4.ip_local_port_range=\"1024 65535\";
                                               exec \"\$@\"" scale "$@"' \
    scale timeout --kill-after=20 "${TAVIK_SCALE_TIMEOUT:-1800}" \
    /usr/bin/python3 bench/mqtt_scale.py --bin "$root/build/release/bin" "$@"
