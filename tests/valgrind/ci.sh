#!/usr/bin/env bash
# Valgrind memcheck of the library and the servers over a short end-to-end run: the soak on four
# virtual boards (every exported call, cards opened and closed), in a release build with debug
# information and without the sanitizers. The servers are started by the library, so valgrind
# follows them; each process writes its own log, and every log must show no error and no leak.
set -uo pipefail
cd "$(dirname "$0")/../.."
calls=${TAVIK_VALGRIND_CALLS:-400}

bash scripts/setup.sh --only valgrind || exit 1

build=build/valgrind
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j2 --target tavik-soak TavikE0 TavikE1 TavikE2 TavikE3 || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
# No injected faults: a killed process cannot report its leaks.
timeout 900 testing/isolate.sh valgrind --quiet --trace-children=yes --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --error-exitcode=1 --log-file="$logs/memcheck.%p.log" \
    "$build/bin/tavik-soak" --calls "$calls" --faults-per-thousand 0 --hang-ms 20000 || status=1

processes=0
bad=0
for log in "$logs"/memcheck.*.log; do
    [ -f "$log" ] || continue
    processes=$((processes + 1))
    # --quiet leaves only what was found ("==pid== ..."), besides warnings about system calls
    # valgrind does not know (pidfd_open: the library then watches the process id).
    if grep -qE '^==[0-9]+== ' "$log"; then
        bad=$((bad + 1))
        echo "--- $log"
        head -80 "$log"
    fi
done
echo "valgrind: $processes processes checked (the soak and its servers), $bad with findings"
[ "$processes" -ge 5 ] || { echo "valgrind: expected the soak and at least four servers"; status=1; }
[ "$bad" -eq 0 ] || status=1
if [ "$status" -eq 0 ]; then echo "valgrind: 1 passed, 0 failed"; else echo "valgrind: 0 passed, 1 failed"; fi
exit "$status"
