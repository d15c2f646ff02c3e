#!/usr/bin/env bash
# Runs a command with a private /dev/shm, a private runtime directory (XDG_RUNTIME_DIR, where the
# share blocks, the virtual bus and the servers' doorbells live) and a private network namespace,
# when the machine allows it (root, util-linux unshare), so a run here never meets another run's
# blocks, bus or servers. Without the rights it runs the command as it is.
# Usage: isolate.sh command [args...]
set -euo pipefail
if [ "${TAVIK_ISOLATED:-}" != 1 ] && command -v unshare >/dev/null 2>&1 &&
    unshare --mount --net --propagation private true 2>/dev/null; then
    exec unshare --mount --net --propagation private env TAVIK_ISOLATED=1 bash -c \
        'mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && ip link set lo up 2>/dev/null
         mkdir -m 0700 /dev/shm/run && export XDG_RUNTIME_DIR=/dev/shm/run; exec "$@"' \
        isolate "$@"
fi
exec "$@"
