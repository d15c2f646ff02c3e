#!/usr/bin/env bash
# tavik-hub.exe as a service under wine's service manager, inside testing/isolate.sh: registered
# with --install-service, started and stopped with sc, its API answering in between with the
# token of the machine's folder and through tavik.exe with that folder's file, and removed with
# --remove-service. Wine's manager is not Windows' in full (no accounts, no recovery), so this
# shows the hub's side of it: it takes the manager's start, serves, ends cleanly on a stop, and
# registers and removes itself.
# Usage: hub_service.sh WINE WINEPREFIX BUILD_DIR
set -uo pipefail
wine=$1 prefix=$2 build=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
timeout 30 wineserver -p
trap 'timeout 30 wineserver -k >/dev/null 2>&1' EXIT
timeout 60 "$wine" cmd.exe /c ver </dev/null >/dev/null 2>&1
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
folder=$prefix/drive_c/ProgramData/Tavik
rm -rf "$folder"
hub=$build/bin/tavik-hub.exe
fail() {
    echo "service: $*"
    exit 1
}
state() { timeout 60 "$wine" sc query tavik-hub 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $4}'; }
wait_state() {
    for _ in $(seq 100); do
        [ "$(state)" = "$1" ] && return 0
        sleep 0.3
    done
    return 1
}
# What a failed run left registered goes first.
timeout 60 "$wine" "$hub" --remove-service </dev/null >/dev/null 2>&1
timeout 60 "$wine" "$hub" --install-service --port "$port" --no-auto-open \
    </dev/null || fail "--install-service failed"
timeout 60 "$wine" "$hub" --install-service --port "$port" </dev/null 2>/dev/null &&
    fail "a second --install-service was not refused"
[ "$(state)" = STOPPED ] || fail "registered, not stopped: $(state)"
timeout 60 "$wine" sc start tavik-hub >/dev/null || fail "sc start failed"
wait_state RUNNING || fail "never running: $(state)"
answered=
for _ in $(seq 100); do
    if [ -f "$folder/hub-token" ] &&
        curl -sf -H "Authorization: Bearer $(cat "$folder/hub-token")" \
            "http://127.0.0.1:$port/api/cards" | grep -q '"card"'; then
        answered=1
        break
    fi
    sleep 0.2
done
[ -n "$answered" ] || fail "the service's hub never answered with the token of $folder"
[ -f "$folder/tavik-hub.json" ] || fail "no runtime file in $folder"
# The service's account (under wine, everyone's) reaches it with tavik and the service's file.
link=$(TAVIK_HUB_FILE=$folder/tavik-hub.json timeout 60 "$wine" "$build/bin/tavik.exe" panel \
    </dev/null 2>/dev/null | tr -d '\r')
[ "$link" = "http://127.0.0.1:$port/?token=$(cat "$folder/hub-token")" ] ||
    fail "tavik did not reach the service's hub: '$link'"
timeout 60 "$wine" sc stop tavik-hub >/dev/null || fail "sc stop failed"
wait_state STOPPED || fail "never stopped: $(state)"
[ ! -f "$folder/tavik-hub.json" ] || fail "the runtime file outlived the stop: the hub did not end cleanly"
curl -s -o /dev/null "http://127.0.0.1:$port/" && fail "the port still answers after the stop"
timeout 60 "$wine" "$hub" --remove-service </dev/null || fail "--remove-service failed"
timeout 60 "$wine" sc query tavik-hub >/dev/null 2>&1 && fail "the service is still registered"
echo "service: registered, started, served (to tavik too), stopped cleanly, removed"
