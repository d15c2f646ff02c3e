#!/usr/bin/env bash
# Installs what the tests need, builds the debug preset (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: the CTest suite, then each tests/*/ci.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
passed=0
failed=0
run_suite() {
    local name=$1
    shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "=== $name FAILED"
        failed=$((failed + 1))
    fi
}
build_and_ctest() {
    cmake --preset debug >/dev/null && cmake --build --preset debug && ctest --preset debug
}
run_suite ctest build_and_ctest
for suite in tests/*/ci.sh; do
    [ -f "$suite" ] || continue
    run_suite "$suite" bash "$suite"
done
echo "Suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
