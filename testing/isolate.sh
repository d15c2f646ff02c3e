#!/usr/bin/env bash
# Runs a command with a private /dev/shm, a private runtime directory (XDG_RUNTIME_DIR, where the
# share blocks, the virtual bus and the servers' doorbells live), a private network namespace and
# a private PID namespace with its own /proc, when the machine allows it (root, util-linux
# unshare), so a run here never meets another run's blocks, bus, ports or servers, nor sees its
# processes. Where the PID namespace is refused it keeps the others; without the rights for any it
# runs the command as it is. Inside another isolated run it isolates again, so a test run as a
# whole in namespaces (the arm suite's) gives each of its tests namespaces of their own as well.
# Usage: isolate.sh command [args...]
set -euo pipefail
# In the PID namespace this shell is process 1: it stays (no exec) to reap the orphans that are
# handed to it, such as the servers of a program that ended, and ends with the command's status.
# Every process left in the namespace ends with it. binfmt_misc is a mount of its own under /proc,
# which the new /proc hides: it is mounted again where the machine has it, as the tests that tell
# an emulated program (qemu-user in the ARM suites) read its rules there.
inner='mount -t tmpfs -o mode=1777,size=64m tmpfs /dev/shm && ip link set lo up 2>/dev/null
       [ -e /proc/sys/fs/binfmt_misc/status ] ||
           mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || true
       mkdir -m 0700 /dev/shm/run && export XDG_RUNTIME_DIR=/dev/shm/run
       status=0; "$@" || status=$?; exit "$status"'
if command -v unshare >/dev/null 2>&1; then
    namespaces=(--mount --net --propagation private)
    # --kill-child: the namespace ends with this script, even when it is killed.
    with_pid=(--pid --fork --mount-proc --kill-child)
    if unshare "${namespaces[@]}" "${with_pid[@]}" true 2>/dev/null; then
        exec unshare "${namespaces[@]}" "${with_pid[@]}" bash -c "$inner" isolate "$@"
    elif unshare "${namespaces[@]}" true 2>/dev/null; then
        exec unshare "${namespaces[@]}" bash -c "$inner" isolate "$@"
    fi
fi
exec "$@"
