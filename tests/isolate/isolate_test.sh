#!/usr/bin/env bash
# testing/isolate.sh: the command sees none of the machine's processes, gets its status back,
# has its orphans reaped, and ends with everything it left behind, even when the script is
# killed. Skipped (77) where the machine gives no PID namespace.
set -uo pipefail
isolate=$1
unshare --mount --net --propagation private --pid --fork --mount-proc true 2>/dev/null || exit 77
failures=0
check() {  # name, then a command that must succeed
    local name=$1
    shift
    if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
# Whether a process with exactly this command line runs (outside any namespace of ours).
running() {
    local want=$1 p
    for p in /proc/[0-9]*; do
        [ "$({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)" = "$want " ] && return 0
    done
    return 1
}
marker="sleep 97.$$"
$marker &
outside=$!

check "a process outside is not seen" \
    "$isolate" bash -c "! [ \"\$({ tr '\\0' ' ' </proc/$outside/cmdline; } 2>/dev/null)\" = '$marker ' ] &&
        [ \$(ls -d /proc/[0-9]* | wc -l) -lt 10 ]"
# A run isolated as a whole (the arm suite's ctest) still gives each test namespaces of its own.
check "an isolated run inside another is apart from it" \
    "$isolate" bash -c "sleep 96.$$ & touch /dev/shm/outer; \"$isolate\" sh -c '[ ! -e /dev/shm/outer ] &&
        ! { tr \"\\\\0\" \" \" </proc/'\$!'/cmdline; } 2>/dev/null | grep -qx \"sleep 96.$$ \"'"
"$isolate" sh -c 'exit 7'
check "the command's status comes back" test $? = 7
check "the runtime directory is private" \
    "$isolate" sh -c '[ "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 ] && ! ip -o link | grep -v " lo:"'
# An orphan that ends is reaped by the namespace's first process, not left as a zombie.
check "orphans are reaped" "$isolate" python3 -c '
import os, time
if os.fork() == 0:
    if os.fork() == 0:
        os._exit(0)
    os._exit(0)
os.wait()
time.sleep(0.5)
zombies = [p for p in os.listdir("/proc") if p.isdigit() and
           open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"]
raise SystemExit(1 if zombies else 0)'
# What the command leaves behind ends with it, and with the script when that is killed.
left="sleep 98.$$"
"$isolate" sh -c "setsid $left >/dev/null 2>&1 & exit 0"
sleep 0.3
check "what is left behind ends with the command" bash -c "$(declare -f running); ! running '$left'"
killed="sleep 99.$$"
"$isolate" sh -c "$killed" &
victim=$!
for _ in $(seq 50); do running "$killed" && break; sleep 0.1; done
kill -9 "$victim"
wait "$victim" 2>/dev/null
for _ in $(seq 50); do running "$killed" || break; sleep 0.1; done
check "a killed script takes its namespace along" bash -c "$(declare -f running); ! running '$killed'"

kill "$outside"
exit $((failures > 0))
