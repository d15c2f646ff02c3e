#!/usr/bin/env bash
# The i686 Windows build, run: this machine cannot execute 32-bit code, so a QEMU guest (software
# emulation, Debian's generic kernel) boots with the host's root shared read-only over virtio-9p
# and runs the i686 TavikD.dll, servers and test programs under 32-bit wine there: the end-to-end
# checks, the servers' message boxes, every export called with the stdcall sequence of an old
# application (and a wrong-convention DLL that must be caught), and C clients bound by name and
# by ordinal. Tells failures of the guest (QEMU, kernel, wine) from failures of the checks.
#
# Installs what it needs (root, Debian apt reachable); keeps the kernel under build/. Exits
# non-zero on any failure; every step has a bound.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
repo=$PWD
started=$(date +%s.%N)
work=$repo/build/wine32
out=$work/out

say() { echo "wine32: $*"; }
elapsed() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }'; }
die() {
    say "$*"
    exit 1
}

# --- packages --------------------------------------------------------------------------------
# wine32:i386 makes /usr/bin/wine the 32-bit loader; tests/windows/ci.sh calls the 64-bit one by
# its own path, so either suite may run first.
export DEBIAN_FRONTEND=noninteractive
apt_get() { timeout 1200 apt-get -o DPkg::Lock::Timeout=900 "$@"; }
updated=false
update_lists() {
    $updated || apt_get update -qq || die "SETUP FAILURE: apt-get update failed"
    updated=true
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386 || die "SETUP FAILURE: cannot add the i386 architecture"
fi
packages=(qemu-system-x86 busybox-static cpio mingw-w64 cmake ninja-build python3 python3-pefile procps
    wine32:i386)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    update_lists
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
        die "SETUP FAILURE: cannot install ${missing[*]}"
fi
if [ ! -x /usr/lib/wine/wine ] || [ ! -x /usr/lib/wine/wineserver32 ]; then
    die "SETUP FAILURE: wine32 is installed, but /usr/lib/wine/wine or wineserver32 is missing"
fi

# --- kernel: Debian's generic amd64 image (the cloud one has no 9p), unpacked only -------------
cache=$repo/build/kernel-cache
mkdir -p "$cache"
root=
for dir in "$cache"/linux-image-*-amd64-unsigned; do
    case $dir in *cloud*) ;; *) [ -d "$dir/boot" ] && root=$dir ;; esac
done
if [ -z "$root" ]; then
    update_lists
    image=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-/ {print $2; exit}')
    [ -n "$image" ] || die "SETUP FAILURE: cannot resolve linux-image-amd64"
    package=$image-unsigned
    root=$cache/$package
    # apt's download user cannot write to root's build tree; fetch in a world-writable spot.
    fetch=$(mktemp -d)
    chmod 0777 "$fetch"
    (cd "$fetch" && timeout 600 apt-get download "$package" >/dev/null) ||
        die "SETUP FAILURE: cannot download $package"
    rm -rf "$root.tmp"
    dpkg-deb -x "$fetch"/"${package}"_*.deb "$root.tmp" || die "SETUP FAILURE: cannot unpack $package"
    rm -rf "$fetch"
    mv "$root.tmp" "$root"
fi
vmlinuz=$(ls "$root"/boot/vmlinuz-* | head -n1)
kversion=${vmlinuz##*/vmlinuz-}
modules=$root/lib/modules/$kversion/kernel

# --- builds ----------------------------------------------------------------------------------
built=$(date +%s.%N)
mkdir -p "$work"
build_log=$work/build.log
# The test programs come with the product's tree, into build/win32/windows-tests.
build() {
    timeout 1800 cmake --preset win32 -DTAVIK_BUILD_TESTS=ON >"$build_log" 2>&1 &&
        timeout 1800 cmake --build --preset win32 \
            --target TavikD TavikE0 TavikE1 TavikE2 TavikE3 tavik-sim windows_tests >>"$build_log" 2>&1
}
build || {
    tail -n 40 "$build_log"
    die "the i686 build failed"
}
say "i686 builds up to date ($(elapsed "$built") s)"

# --- the binaries, before anything runs --------------------------------------------------------
objdump=i686-w64-mingw32-objdump
static_failed=0
check() {
    local what=$1
    shift
    if "$@"; then
        say "ok   $what"
    else
        say "FAIL $what"
        static_failed=$((static_failed + 1))
    fi
}
# Imports from TavikD.dll by ordinal only (no name anywhere), each ordinal one of the 21.
ordinals_only() {
    $objdump -p "$1" | awk '
        /DLL Name:/ { inside = ($3 == "TavikD.dll"); next }
        inside && NF == 0 { inside = 0 }
        inside && /^\t[0-9a-f]+\t/ {
            n++
            if ($3 != "<none>" || $2 < 1 || $2 > 21) { print "  by name or unknown: " $0; bad++ }
        }
        END { if (n == 0) print "  nothing imported from TavikD.dll"; exit (n == 0 || bad > 0) }'
}
check "the name client imports plain names from TavikD.dll" \
    /usr/bin/python3 tests/windows/check_pe.py client build/win32/windows-tests/legacy_client_names.exe
check "the ordinal client imports by ordinal only" \
    ordinals_only build/win32/windows-tests/legacy_client_ordinals.exe
check "the wrong-convention control has TavikD.dll's export table" \
    /usr/bin/python3 tests/windows/check_pe.py exports build/win32/windows-tests/wrong_convention.dll
[ "$static_failed" -eq 0 ] || die "$static_failed checks of the binaries failed"

# --- initramfs -------------------------------------------------------------------------------
stage=$work/initramfs
rm -rf "$stage" "$out"
mkdir -p "$stage"/{bin,modules,proc,sys,dev} "$out"
cp /bin/busybox "$stage/bin/busybox"
install -m 0755 tests/wine32/init.sh "$stage/init"
for m in virtio/virtio_ring virtio/virtio virtio/virtio_pci_modern_dev \
    virtio/virtio_pci_legacy_dev virtio/virtio_pci netfs/netfs fscache/fscache 9p/9pnet \
    9p/9pnet_virtio 9p/9p; do
    name=${m##*/}
    path=$(find "$modules" -path "*/$m.ko*" | head -n1)
    case $path in
    *.ko) cp "$path" "$stage/modules/$name.ko" ;;
    *.ko.xz) xz -dc "$path" >"$stage/modules/$name.ko" ;;
    *.ko.zst) zstd -qdc "$path" >"$stage/modules/$name.ko" ;;
    *) die "SETUP FAILURE: module $name not found under $modules" ;;
    esac
done
guest_bound=1200
# TAVIK_WINE32_KEEP_PREFIX=1 (for work on this suite, never in CI): the guest keeps the prefix it
# made under build/wine32/prefix-cache and starts from it next time, saving minutes per run.
cache=
if [ "${TAVIK_WINE32_KEEP_PREFIX:-}" = 1 ]; then
    cache=$work/prefix-cache
    mkdir -p "$cache"
fi
printf 'REPO=%s\nOUT=%s\nBOUND=%s\nCACHE=%s\n' "$repo" "$out" "$guest_bound" "$cache" >"$stage/config"
initrd=$work/initrd.cpio
(cd "$stage" && find . | cpio -o -H newc --quiet) >"$initrd"

# --- boot ------------------------------------------------------------------------------------
# smap=off: with it, the emulated CPU faults wine's 32-bit code in the guest kernel.
console=$work/console.log
booted=$(date +%s.%N)
timeout -k 10 $((guest_bound + 60)) qemu-system-x86_64 -machine q35 -accel tcg,thread=multi \
    -cpu max,smap=off -smp 2 -m 2048 -nographic -no-reboot -nic none \
    -kernel "$vmlinuz" -initrd "$initrd" -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=results,security_model=none,multidevs=remap \
    ${cache:+-virtfs local,path="$cache",mount_tag=cache,security_model=none,multidevs=remap} \
    </dev/null 2>&1 | tee "$console" | grep --line-buffered -o 'wine32 guest: .*'
qemu_rc=${PIPESTATUS[0]}
guest_time=$(elapsed "$booted")

# --- verdict ---------------------------------------------------------------------------------
kernel_log() {
    echo "--- kernel log (last lines)"
    if [ -s "$out/kernel.log" ]; then tail -n 40 "$out/kernel.log"; else tail -n 40 "$console"; fi
}
guest_failure() {
    say "GUEST FAILURE: $* (QEMU status $qemu_rc, guest ran $guest_time s)"
    kernel_log
    exit 1
}
[ -f "$out/booted" ] || guest_failure "the guest did not get to its tests"
if [ ! -f "$out/done" ]; then
    last=$(tail -n1 "$out/steps" 2>/dev/null | cut -f3)
    case $qemu_rc in
    124 | 137) guest_failure "the guest did not end in time; last finished step: ${last:-none}" ;;
    *) guest_failure "the guest stopped before its tests ended; last finished step: ${last:-none}" ;;
    esac
fi
passed=0
failed=0
while IFS=$'\t' read -r status seconds name rc; do
    printf 'wine32: %-5s %-26s %6s s\n' "$status" "$name" "$seconds"
    if [ "$status" = pass ]; then
        passed=$((passed + 1))
        continue
    fi
    failed=$((failed + 1))
    log=$out/logs/$name.log
    case $status in
    FAIL) echo "--- $name: failed checks" && grep '^FAIL ' "$log" ;;
    *) echo "--- $name: exit status $rc, wine's output (last lines)" && tail -n 40 "$log" ;;
    esac
    [ "$name" = prefix ] && guest_failure "32-bit wine could not make its prefix"
    [ "$name" = desktop ] && guest_failure "no wine program got a window"
    [ "$status" = FAIL ] || kernel_log
done <"$out/steps"
[ "$passed" -gt 0 ] || guest_failure "no step ran"
say "timings: guest $guest_time s (boot $(cat "$out/booted") s), whole suite $(elapsed "$started") s"
echo "wine32: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
