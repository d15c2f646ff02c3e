#!/usr/bin/env bash
# The arm64 packages installed in an arm64 root and used from there, as on a small ARM computer:
# a virtual board driven through the installed tavik and tavik-sim, then through tavik-hub and its
# API over its Unix socket and over TCP with its token.
#
# The root holds what the packages need at run time and no more: the :arm64 packages of the
# dependency closure of their Depends, fetched with apt-get download (kept in build/ for the next
# run) and unpacked with dpkg-deb, and dash. Into it dpkg --root unpacks our packages as dpkg
# does, running the preinst through dash under emulation; the postinst is not run (its group
# needs adduser and perl of arm64, and nothing here uses the group or the units). The programs
# run in a chroot through qemu-user (binfmt with the F flag, so no emulator is needed in the
# root), in namespaces of the test's own (mount, network, PID) with a private /dev, /run and /tmp.
#
# usage: installed_test.sh DIR VERSION   (DIR holds libtavikd1_VERSION_arm64.deb and
#                                         tavik-tools_VERSION_arm64.deb)
set -euo pipefail
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    source_dir=$(realpath "$(dirname "$0")/../..")
    debs=$(realpath "$1")
    version=$2
    a=arm64
    cache=$source_dir/build/arm64-root-debs
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # --- the root ------------------------------------------------------------------------------
    ours=()
    for p in libtavikd1 tavik-tools; do ours+=("$debs/${p}_${version}_$a.deb"); done
    # Their dependencies, first of each alternative, without versions (adduser serves the
    # maintainer scripts alone), and dash, which needs only libc6 to run the one script dpkg runs
    # on unpacking (tavik-tools' preinst).
    mapfile -t wanted < <(for d in "${ours[@]}"; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
        sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -vx -e '' -e adduser -e 'libtavikd1' |
        sort -u | sed "s/\$/:$a/")
    mapfile -t closure < <({ apt-cache depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "${wanted[@]}" |
        grep -v -e '^ ' -e '^<'; echo "dash:$a"; } | sort -u)
    for p in "${closure[@]}"; do
        [[ "$p" == *:$a ]] || fail "the closure holds $p, not of $a"
    done
    [ ${#closure[@]} -gt 0 ] || fail "no dependency closure for ${wanted[*]}"
    mkdir -p "$cache"
    # Only what is not in the cache yet, by the file names apt would give the candidates.
    missing=()
    while read -r _ file _; do
        [ -f "$cache/$file" ] || missing+=("${file%%_*}:$a")
        echo "$file" >>"$work/files"
    done < <(apt-get --print-uris download "${closure[@]}" 2>/dev/null)
    [ -s "$work/files" ] || fail "apt-get found none of ${closure[*]}"
    if [ ${#missing[@]} -gt 0 ]; then
        (cd "$cache" && apt-get -q download "${missing[@]}") >"$work/download.log" 2>&1 ||
            { cat "$work/download.log"; fail "apt-get download ${missing[*]}"; }
    fi
    root=$work/root
    mkdir -p "$root"/{proc,dev,run,tmp,root,var/lib/dpkg/info,var/lib/dpkg/updates}
    while read -r file; do
        dpkg-deb -x "$cache/$file" "$root" || fail "dpkg-deb -x $file"
    done <"$work/files"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    dpkg --root="$root" --add-architecture "$a"
    dpkg --root="$root" --force-depends --no-triggers --unpack "${ours[@]}" \
        >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --root --unpack"; }
    for p in libtavikd1 tavik-tools; do
        [ "$(dpkg-query --root="$root" -W -f='${Version} ${Architecture}' "$p")" = "$version $a" ] ||
            fail "$p is not unpacked in the root"
    done
    echo "arm64 root: $(wc -l <"$work/files") runtime packages (${closure[*]}) and ours"
    unshare --mount --net --pid --fork --propagation private "$0" --inside "$root"
    exit
fi

# --- inside the namespaces ---------------------------------------------------------------------
root=$2
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755,size=16m tmpfs "$root/dev"
for node in null zero random urandom; do
    touch "$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -m 1777 "$root/dev/shm"
mount -t tmpfs -o mode=0755,size=16m tmpfs "$root/run"
mount -t tmpfs -o mode=1777,size=64m tmpfs "$root/tmp"
mkdir -m 0700 "$root/run/user"
ip link set lo up
# A program of the root, as its user would start it: nothing of this machine's environment.
in_root=(env -i PATH=/usr/bin:/bin HOME=/root XDG_RUNTIME_DIR=/run/user
    XDG_CONFIG_HOME=/root/.config "$(command -v chroot)" "$root")
in_root() { "${in_root[@]}" "$@"; }
file -bL "$root/usr/bin/tavik" | grep -q 'ARM aarch64' || fail "the installed tavik is not aarch64"
json() {  # JSON on standard input, a Python expression over it as `j`
    python3 -c 'import json, sys; j = json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"
}
board() { in_root /usr/bin/tavik-sim show --json | json "[b for b in j['boards'] if b['slot'] == $slot][0]$1"; }

slot=$(in_root /usr/bin/tavik-sim plug 0)
in_root /usr/bin/tavik-sim set "$slot" analog 1 12 >/dev/null
in_root /usr/bin/tavik-sim set "$slot" input 2 on >/dev/null

# The installed tavik alone: the library starts its installed server.
in_root /usr/bin/tavik -c 0 write-digital 0x99 || fail "tavik write-digital"
[ "$(board "['digital_outputs']")" = 153 ] || fail "tavik: outputs $(board "['digital_outputs']"), not 153"
read_all=$(in_root /usr/bin/tavik -c 0 --json read-all) || fail "tavik read-all"
[ "$(json "j['analog_inputs'][0], j['channels'][1]" <<<"$read_all")" = "(12, True)" ] ||
    fail "tavik read-all: $read_all"
echo "installed tavik drives the board"

# The installed hub, and tavik through it.
"${in_root[@]}" /usr/bin/tavik-hub --no-history --config /dev/null >"$root/tmp/hub.log" 2>&1 &
hub=$!
sock=$root/run/user/tavik-hub.sock
for _ in $(seq 200); do
    [ -S "$sock" ] && [ -f "$root/run/user/tavik-hub.json" ] && break
    kill -0 "$hub" 2>/dev/null || { cat "$root/tmp/hub.log"; fail "tavik-hub ended"; }
    sleep 0.1
done
[ -f "$root/run/user/tavik-hub.json" ] || { cat "$root/tmp/hub.log"; fail "the hub never came up"; }
api() {  # METHOD PATH [BODY], over the socket
    curl -sf --unix-socket "$sock" -X "$1" -H 'Content-Type: application/json' \
        ${3:+--data "$3"} "http://localhost$2"
}
for _ in $(seq 100); do
    [ "$(api GET /api/cards/0 | json "j['status']")" = open ] && break
    sleep 0.1
done
[ "$(api GET /api/cards/0 | json "j['status']")" = open ] || fail "the hub did not open card 0"
in_root /usr/bin/tavik -c 0 set-digital 3 || fail "tavik set-digital through the hub"
[ "$(board "['digital_outputs']")" = 4 ] || fail "through the hub: outputs $(board "['digital_outputs']"), not 4"
state=$(api POST /api/cards/0/analog '{"values": [64, 192]}') || fail "POST analog"
[ "$(json "j['outputs']['analog']" <<<"$state")" = "[64, 192]" ] || fail "POST analog: $state"
[ "$(board "['analog_outputs']")" = "[64, 192]" ] || fail "the board's analog outputs: $(board "['analog_outputs']")"
in_root /usr/bin/tavik-sim set "$slot" analog 2 200 >/dev/null
token=$(json "j['token']" <"$root/run/user/tavik-hub.json")
for _ in $(seq 50); do
    state=$(curl -sf -H "Authorization: Bearer $token" http://127.0.0.1:8470/api/cards/0) ||
        fail "GET over TCP with the token"
    [ "$(json "j['inputs']['analog']" <<<"$state")" = "[12, 200]" ] && break
    sleep 0.1
done
[ "$(json "j['inputs']['analog'], j['inputs']['digital'][1], j['outputs']['digital']" <<<"$state")" = \
    "([12, 200], True, 4)" ] || fail "GET over TCP: $state"
code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8470/api/cards/0)
[ "$code" = 401 ] || fail "GET over TCP without the token: $code, not 401"
kill -TERM "$hub"
status=0
wait "$hub" || status=$?
[ "$status" = 0 ] || { cat "$root/tmp/hub.log"; fail "tavik-hub ended with status $status on SIGTERM"; }
echo "installed tavik-hub serves the board (socket, TCP with its token)"
echo "installed arm64 packages passed"
