#!/usr/bin/env bash
# The Windows deliverables: cross-builds TavikD.dll and the servers for i686 and x86_64 with
# MinGW-w64, checks both DLLs' export tables and every binary's imports, then runs the x86_64
# build under wine64 against virtual boards: the end-to-end checks through LoadLibrary, the start
# failure without servers, the places servers are found, how long servers run, a C application
# linked with the import library, the servers' message boxes, the servers' window framework and
# the Windows HID backend; and the benchmark against a server that never signals. Then the
# hub: tavik-hub.exe under wine64 in a network of its own, driven from Linux by the hub's own API,
# access, fault, command-line and panel tests and the MQTT tests against Debian's broker
# (tests/windows/hub_wine.sh). Last, builds the
# installer and installs and removes it in a wine prefix and a network of its own.
#
# Prints one line per check and a summary; exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# --- packages --------------------------------------------------------------------------------
packages=(mingw-w64 wine wine64 cmake ninja-build python3 python3-pefile dpkg-dev tcl
    nlohmann-json3-dev chromium chromium-driver python3-selenium fonts-dejavu-core wixl msitools)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=1200 update -qq || exit 1
    apt-get -o DPkg::Lock::Timeout=1200 install -y -qq --no-install-recommends "${missing[@]}" ||
        exit 1
fi

failed=0
step() {
    local name=$1
    shift
    echo "--- $name"
    if "$@"; then
        echo "--- $name: pass"
    else
        echo "--- $name: FAIL"
        failed=$((failed + 1))
    fi
}

# --- cross builds ----------------------------------------------------------------------------
# The deliverables and the tools that ship with them; other folders may hold programs that are
# not meant for Windows. The test programs are built in the same tree, into windows-tests/ (never
# bin/: some checks need a program folder without servers).
targets=(TavikD TavikE0 TavikE1 TavikE2 TavikE3 tavik-sim tavik tavik-hub)
build_product() {
    cmake --preset "$1" -DTAVIK_BUILD_TESTS=ON >/dev/null && cmake --build --preset "$1" --target "${targets[@]}"
}
# The hub's libraries, from Debian's source packages (scripts/windows-deps.sh), for both builds.
step "hub libraries from Debian sources" bash scripts/windows-deps.sh
step "build win64" build_product win64
step "build win32" build_product win32
step "build exchange benchmark, x86_64" cmake --build --preset win64 --target exchange_compare
step "build tests x86_64" cmake --build --preset win64 --target windows_tests
step "build tests i686" cmake --build --preset win32 --target windows_tests
if [ "$failed" -ne 0 ]; then
    echo "Windows: build failed"
    exit 1
fi

# --- binaries --------------------------------------------------------------------------------
check=tests/windows/check_pe.py
py=/usr/bin/python3  # Debian's interpreter, which has python3-pefile
step "export table, x86_64" $py $check exports build/win64/bin/TavikD.dll
step "export table, i686" $py $check exports build/win32/bin/TavikD.dll
step "system DLLs only, x86_64" $py $check imports \
    build/win64/bin/TavikD.dll build/win64/bin/TavikE{0,1,2,3}.exe build/win64/bin/tavik-sim.exe
step "system DLLs only, i686" $py $check imports \
    build/win32/bin/TavikD.dll build/win32/bin/TavikE{0,1,2,3}.exe build/win32/bin/tavik-sim.exe
step "hub: system DLLs and TavikD.dll only, x86_64" $py $check application \
    build/win64/bin/tavik-hub.exe
step "hub: system DLLs and TavikD.dll only, i686" $py $check application \
    build/win32/bin/tavik-hub.exe
step "import library, x86_64 client" $py $check client \
    build/win64/windows-tests/import_client.exe
step "import library, i686 stdcall client" $py $check client \
    build/win32/windows-tests/import_client.exe

# --- wine ------------------------------------------------------------------------------------
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
export WINEPREFIX=$root/build/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no runtime installers in a fresh prefix
export TAVIK_SIM_BUS=TavikWineTestBus
# A wine server left from an interrupted run of this prefix goes first.
[ -d "$WINEPREFIX" ] && timeout 30 wineserver -k >/dev/null 2>&1
rm -rf "$WINEPREFIX"
# A Windows path for a directory of the build tree (wine maps / to drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
trap 'exit 130' INT TERM

prepare_prefix() {
    # wineboot reports a failure for the 32-bit parts this machine lacks; the prefix is checked
    # by its registry instead.
    timeout 300 "$wine" wineboot -i >/dev/null 2>&1
    # Without a display driver no window can be created and message boxes return at once.
    timeout 120 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null || return 1
    # Let the set-up finish, so the first server does not race the prefix's own start.
    timeout 120 wineserver -w || return 1
    grep -q '"Graphics"="null"' "$WINEPREFIX/user.reg" || { echo "null driver not set"; return 1; }
    # Keep the wine server up between runs, so each start costs a fraction of a second.
    timeout 30 wineserver -p
}
if ! step "wine prefix (null display driver)" prepare_prefix; then
    echo "Windows: $failed failed"
    exit 1
fi

bin=$root/build/win64/bin
tests=$root/build/win64/windows-tests
lonely=$tests/lonely
rm -rf "$lonely" && mkdir -p "$lonely"
cp "$bin/TavikD.dll" "$tests/import_client.exe" "$lonely/"

step "shared memory" timeout 120 "$wine" "$tests/shared_memory_probe.exe"
step "server window framework" timeout 120 "$wine" "$tests/application_probe.exe"
step "HID backend on the system's HID devices" timeout 120 "$wine" "$tests/hid_backend_probe.exe"
step "end to end against virtual boards" timeout 600 "$wine" "$tests/wine_e2e.exe" "$(winpath "$bin")"
# A smoke run of the side-by-side exchange benchmark: it fails only on a wrong result, never on time.
step "exchange benchmark (smoke)" env TAVIK_SIM_BUS=TavikWineBenchBus timeout 600 "$wine" "$bin/exchange_compare.exe" --quick
# Run from the servers' directory: the library must still not start them from there.
run_missing() {
    (cd "$bin" && timeout 120 "$wine" "$tests/wine_e2e.exe" --missing "$(winpath "$lonely")") &&
        (cd "$bin" && timeout 120 "$wine" "$lonely/import_client.exe")
}
step "servers missing beside the DLL" run_missing
# Installations for the bare-name search keep the servers beside the application's program, in
# the system directory or in the Windows directory; the library looks there after its own
# directory.
run_beside_program() {
    local dir=$tests/beside-program
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$tests/wine_e2e.exe" "$bin"/TavikE{0,1,2,3}.exe "$dir/" &&
        (cd "$lonely" && timeout 120 "$wine" "$dir/wine_e2e.exe" --found "$(winpath "$lonely")")
}
step "servers beside the application's program" run_beside_program
run_servers_in() {
    local place=$1
    cp "$bin"/TavikE{0,1,2,3}.exe "$place/" || return 1
    (cd "$lonely" && timeout 120 "$wine" "$tests/wine_e2e.exe" --found "$(winpath "$lonely")")
    local status=$?
    rm -f "$place"/TavikE{0,1,2,3}.exe
    return $status
}
step "servers in the system directory" run_servers_in "$WINEPREFIX/drive_c/windows/system32"
step "servers in the Windows directory" run_servers_in "$WINEPREFIX/drive_c/windows"
step "servers end with their application, not with the library" \
    timeout 300 "$wine" "$tests/wine_e2e.exe" --lifetime "$(winpath "$bin")"
run_silent() {
    local dir=$tests/silent
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$bin/TavikD.dll" "$dir/" &&
        cp "$tests/fake_server.exe" "$dir/TavikE0.exe" &&
        cp "$tests/fake_server.exe" "$dir/TavikE1.exe" &&
        timeout 120 "$wine" "$tests/wine_e2e.exe" --fake "$(winpath "$dir")"
}
step "servers that never answer" run_silent
step "server message boxes" timeout 300 "$wine" "$tests/message_box_probe.exe" "$(winpath "$bin")"
# A benchmark, never failed on time: the wait against a server that never sets the answer signal
# (the stand-in in its serving mode), beside the polled build of the library.
run_quiet_bench() {
    local dir=$tests/quiet
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$bin/TavikD.dll" "$bin/TavikD-polled.dll" "$dir/" &&
        cp "$tests/fake_server.exe" "$dir/TavikE0.exe" &&
        timeout 300 "$wine" "$tests/quiet_server_bench.exe" "$(winpath "$dir")" "${TAVIK_QUIET_CALLS:-100}"
}
step "benchmark: wait against a server that never signals" run_quiet_bench
no_server_left() {
    # Servers started from this build tree only (another wine prefix may run servers of its own).
    # A process that has ended for Windows may take a moment to leave the host's table.
    local mine left
    mine=$(winpath "$root/build/win64")
    for _ in $(seq 50); do
        left=$(pgrep -fa 'TavikE[0-3]\.exe' | grep -cF "$mine" || true)
        [ "${left:-0}" -eq 0 ] && return 0
        sleep 0.1
    done
    echo "$left server processes still run:"
    pgrep -fa 'TavikE[0-3]\.exe' | grep -F "$mine"
    return 1
}
step "no server left running" no_server_left

# The hub's suites, each class in a wine server of its own (a fault class's killed processes
# leave nothing for the next), in a network namespace and a wine prefix of their own.
hub_suites() {
    local prefix=$root/build/wine-hub-prefix
    if [ ! -f "$prefix/.ready" ]; then
        rm -rf "$prefix"
        WINEPREFIX=$prefix timeout 300 "$wine" wineboot -i >/dev/null 2>&1
        WINEPREFIX=$prefix timeout 120 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics \
            /d null /f >/dev/null || return 1
        WINEPREFIX=$prefix timeout 120 wineserver -w
        touch "$prefix/.ready"
    fi
    local failed_suites=0 suite
    # MQTT: the classes that can apply (TwoHubsTest needs unix sockets and two hubs). BurstTest
    # is left out: under wine the hub takes a burst of 3000 QoS 1 counter resets off the
    # connection more slowly than the test sends them, and part of them never reaches it (845 of
    # 1500 carried out, then nothing more came); 400 sent twice are carried out in 1.5 s.
    for suite in api access faults:ServeFaultsTest faults:HistoryFaultsTest cli panel \
        mqtt:CommandsAndStateTest mqtt:PresenceTest mqtt:BrokerOutageTest \
        mqtt:CredentialsAndTlsTest; do
        TAVIK_PANEL_SHOTS=$root/build/win64/panel-shots timeout 900 testing/isolate.sh \
            tests/windows/hub_wine.sh "$wine" "$prefix" "$root/build/win64" "$suite" ||
            failed_suites=$((failed_suites + 1))
    done
    [ "$failed_suites" -eq 0 ]
}
step "hub under wine64: API, access, faults, tavik through the hub, panel and MQTT" hub_suites
step "hub as a service under wine's service manager" timeout 300 testing/isolate.sh \
    tests/windows/hub_service.sh "$wine" "$root/build/wine-hub-prefix" "$root/build/win64"

# --- installer -------------------------------------------------------------------------------
# The MSI in a fresh prefix of its own, installed and removed silently: the x86_64 library and
# servers found by name by an application in a folder without them, the i686 ones where 32-bit
# applications look (which this wine cannot run), the tools on PATH, and nothing left after.
msi=$root/build/msi/tavik.msi
with_hub=no
installer_steps() {
    stop_wine
    export WINEPREFIX=$root/build/msi-prefix
    export TAVIK_SIM_BUS=TavikWineMsiBus
    [ -d "$WINEPREFIX" ] && timeout 30 wineserver -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"
    must "wine prefix for the installer" prepare_prefix || return
    [ -f build/win64/bin/tavik-hub.exe ] && with_hub=yes
    local snap=$root/build/msi-snapshot
    rm -rf "$snap" && mkdir -p "$snap"
    must "nothing of it before the install" prefix_snapshot "$snap/before" 0 || return
    must "silent install" timeout 300 "$wine" msiexec /i "$(winpath "$msi")" /qn || return
    step "the registry names it once installed" prefix_snapshot "$snap/installed" 1
    step "installed where each architecture's applications look" installed_places
    step "a 64-bit application finds the installed library and servers" installed_client
    step "the tools run by name from PATH" tools_on_path
    [ "$with_hub" = yes ] && step "the hub runs as a service" hub_service_running
    # Windows' installer waits for the service to stop before it removes its files (the MSI's
    # ServiceControl Wait="yes"); wine's asks it to stop and goes on at once, so the files the
    # hub still holds would stay. Stopped first here; the uninstall removes the service.
    [ "$with_hub" = yes ] && step "the service stops" hub_service_stop
    must "silent uninstall" timeout 300 "$wine" msiexec /x "$(winpath "$msi")" /qn || return
    step "nothing of it left after the uninstall" nothing_left "$snap"
}
# A step whose failure ends the steps that build on it.
must() {
    local before=$failed
    step "$@"
    [ "$failed" -eq "$before" ]
}
# Writes the prefix's paths, the machine's PATH and the machine and user registry to <name>.*,
# and checks that the registry names the product <expected> times (0) or at least once (1).
# Exported strings that hold variables are hex, so PATH is read on its own.
prefix_snapshot() {
    local name=$1 expected=$2 hive found
    # The test's own virtual bus is not part of the installation; nor are two system folders as
    # such (their contents count): the package cache, which wine makes on the first install,
    # and the 32-bit system folder, which is empty in this prefix but for ours and which wine's
    # uninstall takes away with our files.
    (cd "$WINEPREFIX" && find . -name 'TavikSimBus-*' -prune -o -print | sort |
        grep -vx -e ./drive_c/windows/Installer -e ./drive_c/windows/syswow64) >"$name.paths"
    timeout 60 "$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH |
        tr -d '\r' | sed -n 's/^ *PATH *REG_EXPAND_SZ *//p' >"$name.PATH"
    [ -s "$name.PATH" ] || { echo "no PATH in the registry"; return 1; }
    [ "$expected" -eq 0 ] || grep -qiF 'C:\Program Files\Tavik\bin' "$name.PATH" ||
        { echo "the tools are not on PATH: $(cat "$name.PATH")"; return 1; }
    for hive in HKLM HKCU; do
        timeout 120 "$wine" reg export "$hive" "$(winpath "$name.$hive")" /y >/dev/null || return 1
        iconv -f UTF-16 -t UTF-8 "$name.$hive" >"$name.$hive.txt" || return 1
    done
    found=$(cat "$name".HK??.txt "$name.PATH" | grep -ic tavik)
    if [ "$expected" -eq 0 ] && [ "$found" -ne 0 ]; then
        echo "the registry names the product $found times:"
        cat "$name".HK??.txt "$name.PATH" | grep -i -B8 tavik | head -60
        return 1
    fi
    [ "$expected" -eq 0 ] || [ "$found" -gt 0 ] || { echo "the registry does not name the product"; return 1; }
}
installed_places() {
    local sys64=$WINEPREFIX/drive_c/windows/system32 sys32=$WINEPREFIX/drive_c/windows/syswow64
    local files=(TavikD.dll TavikE0.exe TavikE1.exe TavikE2.exe TavikE3.exe)
    $py $check x86_64 "${files[@]/#/$sys64/}" "$WINEPREFIX/drive_c/Program Files/Tavik/bin/"tavik{,-sim}.exe &&
        $py $check i686 "${files[@]/#/$sys32/}" &&
        cmp "$sys64/TavikD.dll" "$bin/TavikD.dll" && cmp "$sys32/TavikD.dll" build/win32/bin/TavikD.dll &&
        [ -f "$WINEPREFIX/drive_c/Program Files/Tavik/copyright.txt" ]
}
# The old-style client, alone in its folder, loads TavikD.dll by name and drives a virtual board:
# the only library and servers it can find are the installed ones.
installed_client() {
    local dir=$tests/installed-client
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$tests/legacy_client_names.exe" "$dir/" &&
        (cd "$dir" && timeout 120 "$wine" "$tests/client_runner.exe" "$(winpath "$dir")" legacy_client_names.exe)
}
# From a folder without them, by name: tavik-sim plugs a board at card 1, tavik reads and drives
# it through the installed library and servers.
tools_on_path() {
    local slot out
    slot=$(cd "$tests" && timeout 60 "$wine" cmd /c 'tavik-sim unplug --all && tavik-sim plug 1' | tr -d '\r') &&
        out=$(cd "$tests" && timeout 60 "$wine" cmd /c "tavik-sim set $slot analog 1 77 && tavik -c 1 read-analog 1 write-digital 165 && tavik-sim show" | tr -d '\r') || return 1
    echo "$out"
    grep -qx 77 <<<"$out" && grep -q 'outputs *digital 0xA5' <<<"$out"
}
# Registered and started by the install (wine's service manager, which is not Windows' in full).
hub_service_running() {
    timeout 60 "$wine" reg query 'HKLM\System\CurrentControlSet\Services\tavik-hub' /v ImagePath &&
        timeout 60 "$wine" sc query tavik-hub | tr -d '\r' | grep -E 'STATE +: +4 +RUNNING'
}
hub_service_stop() {
    timeout 60 "$wine" sc stop tavik-hub >/dev/null || return 1
    for _ in $(seq 150); do
        timeout 60 "$wine" sc query tavik-hub | tr -d '\r' | grep -qE 'STATE +: +1 +STOPPED' &&
            ! hub_pids | grep -q . && return 0
        sleep 0.2
    done
    echo "the service did not stop"
    return 1
}
# The hubs of this prefix.
hub_pids() {
    local pid
    for pid in $(pgrep -f 'tavik-hub\.exe'); do
        tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
            echo "$pid"
    done
}
# The same paths and no registry entry naming the product; PATH as before (wine leaves the
# separator in front of a removed part); the service stopped. What the service's hub made in
# %ProgramData%\Tavik (its history, state, token and lock) is the machine's data, not the
# product's, and stays, as through an upgrade and as a user's hub's files do; nothing else may.
nothing_left() {
    local snap=$1 pid made
    prefix_snapshot "$snap/after" 0 || return 1
    made=$(grep -E '^\./drive_c/ProgramData/Tavik(/|$)' "$snap/after.paths" |
        grep -vxE '\./drive_c/ProgramData/Tavik(/(history\.sqlite(-wal|-shm)?|hub-token|hub-state\.json(\.lock)?|tavik-hub\.(lock|json)))?')
    [ -z "$made" ] || { echo "in the service's folder: $made"; return 1; }
    grep -vE '^\./drive_c/ProgramData/Tavik(/|$)' "$snap/after.paths" >"$snap/after.installed"
    diff "$snap/before.paths" "$snap/after.installed" || return 1
    [ "$(sed 's/;*$//' "$snap/before.PATH")" = "$(sed 's/;*$//' "$snap/after.PATH")" ] ||
        { echo "PATH was $(cat "$snap/before.PATH"), is $(cat "$snap/after.PATH")"; return 1; }
    for pid in $(hub_pids); do
        echo "the hub still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
        return 1
    done
}
# The steps run in a network and runtime of their own (testing/isolate.sh), as the installed
# service's hub listens on its default port; they tell this shell how many failed.
if must "build the installer" bash scripts/build-msi.sh "$msi"; then
    export root wine py check bin tests msi
    export -f installer_steps step must stop_wine prepare_prefix winpath prefix_snapshot \
        installed_places installed_client tools_on_path hub_service_running hub_service_stop \
        hub_pids nothing_left
    testing/isolate.sh bash -c 'failed=0; trap stop_wine EXIT; installer_steps; exit "$failed"'
    failed=$((failed + $?))
fi

echo "Windows: $failed failed"
[ "$failed" -eq 0 ]
