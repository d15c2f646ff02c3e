#!/bin/bash
# Runs inside the guest, in the host's root (shared read-only; /tmp, /dev/shm and /run are the
# guest's own tmpfs): makes a 32-bit wine prefix and runs the i686 programs under 32-bit wine.
#
#   guest.sh <repository> <results directory> [<prefix cache directory>]
#
# Writes one line per step to <results>/steps: status, seconds, name and exit status, separated
# by tabs. Status is pass, FAIL (the program ran and some of its checks failed), HUNG (it did not
# end within its bound) or CRASH (it ended without passing and without a failed check: wine or
# the program died). Each step's output goes to <results>/logs/<name>.log.
set -u
repo=$1
out=$2
cache=${3:-}
bin=$repo/build/win32/bin
tests=$repo/build/win32/windows-tests
mkdir -p "$out/logs"
: >"$out/steps"

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp/home
export WINEARCH=win32
export WINEPREFIX=/tmp/wine32-prefix
export WINEDEBUG=fixme-all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no runtime installers in a fresh prefix
export TAVIK_SIM_BUS=TavikWine32Bus
# The 32-bit loader by its path (/usr/bin/wine depends on what is installed). The server it
# starts, /usr/lib/wine/wineserver, is the 32-bit one here: init.sh binds it over the host's
# script, which would pick the 64-bit server when wine64 is installed too.
wine=/usr/lib/wine/wine
wineserver=/usr/lib/wine/wineserver

# A Windows path for a directory of the host's root (wine maps / to drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Runs a program under wine within a bound; a program that outlives it is killed.
w() {
    local bound=$1
    shift
    timeout -k 10 "$bound" "$wine" "$@"
}

step() {
    local name=$1
    shift
    local log=$out/logs/$name.log started status rc
    echo "wine32 guest: $name"
    started=$(date +%s.%N)
    "$@" >"$log" 2>&1
    rc=$?
    if [ "$rc" = 0 ]; then
        status=pass
    elif [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        status=HUNG
    elif grep -q '^FAIL ' "$log"; then
        status=FAIL
    else
        status=CRASH
    fi
    awk -v s="$started" -v e="$(date +%s.%N)" -v st="$status" -v n="$name" -v rc="$rc" \
        'BEGIN { printf "%s\t%.1f\t%s\t%s\n", st, e - s, n, rc }' | tee -a "$out/steps" |
        awk -F'\t' '{ printf "wine32 guest: %s: %s, %s s\n", $3, $1, $2 }'

    [ "$status" = pass ]
}

make_prefix() {
    rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX" "$HOME" || return 1
    "$wine" --version
    if [ -n "$cache" ] && [ -f "$cache/prefix.tar" ]; then
        echo "the prefix from $cache/prefix.tar"
        tar -C "$WINEPREFIX" -xf "$cache/prefix.tar" || return 1
        check_prefix && "$wineserver" -p
        return
    fi
    # The null display driver before the first start: without it wine looks for a display, and
    # no window could be created, so message boxes would return at once.
    printf '%s\n' 'WINE REGISTRY Version 2' '' '[Software\\Wine\\Drivers]' \
        '"Graphics"="null"' >"$WINEPREFIX/user.reg"
    cmp -s "$wineserver" /usr/lib/wine/wineserver32 || {
        echo "$wineserver is not the 32-bit wine server"
        return 1
    }
    # Its status is not the verdict: the loader waits a fixed time for the set-up, which an
    # emulated machine may need longer for. The wait for every wine process to end is, and the
    # prefix is then checked by its files.
    timeout -k 10 600 "$wine" wineboot -i
    timeout -k 10 600 "$wineserver" -w || {
        echo "wine's set-up did not end within its bound; wine processes:"
        ps -eo pid,etime,time,args | grep -i -e wine -e '\.exe'
        return 124
    }
    check_prefix || return 1
    if [ -n "$cache" ]; then
        tar -C "$WINEPREFIX" -cf "$cache/prefix.tar.new" . && mv "$cache/prefix.tar.new" "$cache/prefix.tar"
    fi
    # Keep the server up between the programs, so each start costs far less.
    "$wineserver" -p
}

# The prefix is checked by its files.
check_prefix() {
    local missing=0
    grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" || {
        echo "the null display driver is not in the prefix"
        missing=1
    }
    grep -q '^#arch=win32' "$WINEPREFIX/system.reg" || {
        echo "the prefix is not a 32-bit one"
        missing=1
    }
    for f in kernel32.dll user32.dll shell32.dll ucrtbase.dll explorer.exe; do
        [ -f "$WINEPREFIX/drive_c/windows/system32/$f" ] || {
            echo "$f is missing from the prefix"
            missing=1
        }
    done
    [ "$missing" = 0 ]
}

# Started again until one holder gets a window (each try is a new process: one that missed the
# desktop keeps no display driver); the one that got it keeps running until the end.
hold_desktop() {
    local log=/tmp/desktop-holder.log holder
    for attempt in 1 2 3 4 5; do
        "$wine" "$tests/desktop_holder.exe" >"$log" 2>&1 &
        holder=$!
        for _ in $(seq 1200); do
            if grep -q '^desktop ready' "$log"; then
                echo "attempt $attempt: desktop ready"
                return 0
            fi
            kill -0 "$holder" 2>/dev/null || break
            sleep 0.1
        done
        kill "$holder" 2>/dev/null
        echo "attempt $attempt: no desktop"
        cat "$log"
    done
    return 1
}

run_missing() {
    local lonely=/tmp/lonely
    rm -rf "$lonely" && mkdir -p "$lonely" &&
        cp "$bin/TavikD.dll" "$tests/import_client.exe" "$lonely/" || return 1
    # Run from the servers' directory: the library must still not start them from there.
    (cd "$bin" && w 120 "$tests/wine_e2e.exe" --missing "$(winpath "$lonely")") &&
        (cd "$bin" && w 120 "$lonely/import_client.exe")
}

run_silent() {
    local dir=/tmp/silent
    rm -rf "$dir" && mkdir -p "$dir" &&
        cp "$bin/TavikD.dll" "$dir/" &&
        cp "$tests/fake_server.exe" "$dir/TavikE0.exe" &&
        cp "$tests/fake_server.exe" "$dir/TavikE1.exe" || return 1
    w 120 "$tests/wine_e2e.exe" --fake "$(winpath "$dir")"
}

# The same probe on a DLL whose ReadCounter is cdecl: it must fail there, and only there.
run_control() {
    local dir=/tmp/control log=/tmp/control.log rc
    rm -rf "$dir" && mkdir -p "$dir" && cp "$tests/wrong_convention.dll" "$dir/TavikD.dll" ||
        return 1
    w 120 "$tests/stack_probe.exe" --calls-only "$(winpath "$dir")\\TavikD.dll" >"$log" 2>&1
    rc=$?
    cat "$log"
    case $rc in 124 | 137) return "$rc" ;; esac
    if [ "$rc" = 1 ] && [ "$(grep -c '^FAIL ' "$log")" = 1 ] &&
        grep -q '^FAIL ReadCounter @3: .*stack pointer off by -4 bytes' "$log" &&
        grep -q '20 of 21 exports balanced' "$log"; then
        echo "ok   the probe caught the cdecl ReadCounter, and nothing else"
        return 0
    fi
    echo "FAIL the probe did not single out the cdecl ReadCounter (exit status $rc)"
    return 1
}

run_clients() {
    local dir=/tmp/clients
    rm -rf "$dir" && mkdir -p "$dir" &&
        cp "$bin"/TavikD.dll "$bin"/TavikE[0-3].exe "$tests/legacy_client_names.exe" \
            "$tests/legacy_client_ordinals.exe" "$dir/" || return 1
    w 180 "$tests/client_runner.exe" "$(winpath "$dir")" legacy_client_names.exe \
        legacy_client_ordinals.exe
}

no_server_left() {
    # A process that has ended for Windows may take a moment to leave the table.
    for _ in $(seq 50); do
        pgrep -f 'TavikE[0-3]\.exe' >/dev/null || return 0
        sleep 0.1
    done
    echo "FAIL server processes still run:"
    pgrep -fa 'TavikE[0-3]\.exe'
    return 1
}

if step prefix make_prefix && step desktop hold_desktop; then
    step end-to-end w 600 "$tests/wine_e2e.exe" "$(winpath "$bin")"
    step message-boxes w 300 "$tests/message_box_probe.exe" "$(winpath "$bin")"
    step stack-probe w 300 "$tests/stack_probe.exe" "$(winpath "$bin")\\TavikD.dll"
    step wrong-convention-control run_control
    step old-clients run_clients
    step missing-servers run_missing
    step silent-servers run_silent
    step no-server-left no_server_left
fi
timeout 30 "$wineserver" -k >/dev/null 2>&1
echo "done" >"$out/done"
