#!/usr/bin/env bash
# The hub's own tests against tavik-hub.exe under wine64, run inside testing/isolate.sh (a
# network of its own, where loopback is shared by wine and the tests): the API, access, fault and
# command-line (tavik.exe through the hub) suites as they run against the Linux hub, then the
# panel in a headless browser. The virtual boards are
# plugged with tavik-sim.exe, as the hub's servers see wine's shared memory only.
# Usage: hub_wine.sh WINE WINEPREFIX BUILD_DIR [SUITE...]   (suites: api, access, faults, cli, panel,
# mqtt; a suite's class alone as SUITE:CLASS). The mqtt suite runs Debian's mosquitto broker on
# loopback in the same network, as the Linux MQTT tests do.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
wine=$1 prefix=$2 build=$3
shift 3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TAVIK_WINE=$wine TAVIK_BIN=$build/bin TAVIK_SIM=$build/windows-tests/tavik-sim-wine
export TAVIK_WINE_RUNTIME=$prefix/drive_c/users/$(id -un)/AppData/Local/Tavik
export PYTHONDONTWRITEBYTECODE=1
mkdir -p "$build/windows-tests"
export TAVIK_TOOL=$build/windows-tests/tavik-wine
printf '#!/bin/sh\nexec %q %q "$@"\n' "$wine" "$build/bin/tavik-sim.exe" >"$TAVIK_SIM"
printf '#!/bin/sh\nexec %q %q "$@"\n' "$wine" "$build/bin/tavik.exe" >"$TAVIK_TOOL"
chmod +x "$TAVIK_SIM" "$TAVIK_TOOL"
# This network's own wine server, for this prefix alone, ended with the suites.
timeout 30 wineserver -p
trap 'timeout 30 wineserver -k >/dev/null 2>&1' EXIT
# The first program of a wine server starts wine's own services, which keep the standard streams
# they were given: they must not be a test's pipes, or its read of a tool's output never ends.
timeout 60 "$wine" cmd.exe /c ver </dev/null >/dev/null 2>&1
failed=0 n=0
for suite in "$@"; do
    n=$((n + 1))
    export TAVIK_SIM_BUS=TavikWineHub$n
    case $suite in
    panel) TAVIK_HUB=$build/bin/tavik-hub.exe /usr/bin/python3 tests/hub/panel_test.py ||
        failed=$((failed + 1)) ;;
    mqtt | mqtt:*)
        # Debian's interpreter, for its paho client; the broker from /usr/sbin.
        classes=()
        [ "$suite" != mqtt ] && classes=("${suite#mqtt:}")
        PATH=/usr/sbin:/sbin:$PATH /usr/bin/python3 tests/mqtt/test_mqtt.py -v "${classes[@]}" ||
            failed=$((failed + 1)) ;;
    *:*) python3 "tests/hub/test_${suite%%:*}.py" "${suite#*:}" -v || failed=$((failed + 1)) ;;
    *) python3 "tests/hub/test_$suite.py" -v || failed=$((failed + 1)) ;;
    esac
done
[ "$failed" -eq 0 ]
