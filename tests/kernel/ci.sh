#!/usr/bin/env bash
# The test on a real Linux kernel: boots Debian's cloud kernel under qemu (software emulation)
# with a small initramfs holding busybox, the HID modules, the library, the servers and the
# kernel test program, which emulates boards on /dev/uhid. Exits non-zero on a failure or a
# timeout. Installs what it needs (root, Debian apt reachable); caches the kernel under build/.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
started=$(date +%s.%N)

# Fresh package lists first: the kernel and udev packages are fetched by their current names,
# and stale lists can name versions the mirror no longer has.
export DEBIAN_FRONTEND=noninteractive
timeout 300 apt-get update -qq
packages=(qemu-system-x86 busybox-static cpio)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    timeout 600 apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The kernel: the package the cloud meta-package depends on, unsigned build, unpacked only.
cache=$repo/build/kernel-cache
mkdir -p "$cache"
resolve_image() {
    apt-cache depends linux-image-cloud-amd64 2>/dev/null |
        awk '/Depends: linux-image-/ {print $2; exit}'
}
image=$(resolve_image)
if [ -z "$image" ]; then
    echo "kernel test: cannot resolve linux-image-cloud-amd64" >&2
    exit 1
fi
package=$image-unsigned
root=$cache/$package
if [ ! -d "$root/boot" ]; then
    if ! ls "$cache/${package}"_*.deb >/dev/null 2>&1; then
        # apt's download user cannot write to root's build tree; fetch in a world-writable spot.
        fetch=$(mktemp -d)
        chmod 0777 "$fetch"
        (cd "$fetch" && timeout 300 apt-get download "$package")
        mv "$fetch"/"${package}"_*.deb "$cache"/
        rmdir "$fetch"
    fi
    rm -rf "$root.tmp"
    dpkg-deb -x "$(ls "$cache/${package}"_*.deb | head -n1)" "$root.tmp"
    mv "$root.tmp" "$root"
fi
vmlinuz=$(ls "$root"/boot/vmlinuz-* | head -n1)
kversion=${vmlinuz##*/vmlinuz-}
modules=$root/lib/modules/$kversion/kernel/drivers/hid

# udevadm, to run the installed udev rule against the emulated boards in the guest (no udevd
# there): unpacked only, with the libraries it needs that a minimal system may lack.
udev_root=$cache/udev-tools
if [ ! -x "$udev_root/bin/udevadm" ]; then
    fetch=$(mktemp -d)
    chmod 0777 "$fetch"
    (cd "$fetch" && timeout 300 apt-get download udev libsystemd-shared libkmod2 libssl3)
    rm -rf "$udev_root.tmp"
    for deb in "$fetch"/*.deb; do dpkg-deb -x "$deb" "$udev_root.tmp"; done
    rm -rf "$fetch"
    mv "$udev_root.tmp" "$udev_root"
fi

# The project, release build of its own.
build=$repo/build/kernel-release
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tavik-kernel-test

# The initramfs.
stage=$repo/build/kernel-initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,modules,opt/tavik,proc,sys,dev,etc}
cp /bin/busybox "$stage/bin/busybox"
install -m 0755 "$repo/tests/kernel/init.sh" "$stage/init"
for m in hid uhid hid-generic; do
    if [ -f "$modules/$m.ko" ]; then
        cp "$modules/$m.ko" "$stage/modules/"
    elif [ -f "$modules/$m.ko.xz" ]; then
        xz -dc "$modules/$m.ko.xz" >"$stage/modules/$m.ko"
    elif [ -f "$modules/$m.ko.zst" ]; then
        zstd -qdc "$modules/$m.ko.zst" >"$stage/modules/$m.ko"
    else
        echo "kernel test: module $m not found in $modules" >&2
        exit 1
    fi
done
bin=$build/bin
cp -a "$bin"/libTavikD.so* "$bin"/TavikE0 "$bin"/TavikE1 "$bin"/TavikE2 "$bin"/TavikE3 \
    "$bin"/tavik-kernel-test "$stage/opt/tavik/"
cp "$udev_root/bin/udevadm" "$stage/bin/udevadm"
ln -s udevadm "$stage/bin/systemd-udevd"
systemd_lib=usr/lib/x86_64-linux-gnu/systemd
mkdir -p "$stage/$systemd_lib"
cp -L "$udev_root/$systemd_lib"/libsystemd-shared-*.so "$stage/$systemd_lib/"
# The rule as the build configures it, where the installed package puts it.
install -D -m 0644 "$build/packaging/60-tavik.rules" "$stage/usr/lib/udev/rules.d/60-tavik.rules"
# The shared libraries the programs need, at the paths the loader looks for them (those that
# come from the unpacked packages go where those packages put them).
udev_libs=$udev_root/$systemd_lib:$udev_root/usr/lib/x86_64-linux-gnu:$udev_root/lib/x86_64-linux-gnu
for program in "$stage"/opt/tavik/* "$stage/bin/udevadm"; do
    [ -f "$program" ] && [ ! -L "$program" ] || continue
    LD_LIBRARY_PATH=$udev_libs ldd "$program" | awk '/=> \// {print $3} /^[ \t]*\/lib/ {print $1}'
done | sort -u | while read -r lib; do
    case $lib in *libTavikD*) continue ;; esac
    target=${lib#"$udev_root"}
    mkdir -p "$stage$(dirname "$target")"
    cp -L "$lib" "$stage$target"
done
echo "tavik:x:1000:1000::/tmp:/bin/sh" >"$stage/etc/passwd"
echo "root:x:0:0::/:/bin/sh" >>"$stage/etc/passwd"
# The group the installed rule gives the boards to, as the package's sysusers entry makes it.
printf 'root:x:0:\ntavik:x:990:\n' >"$stage/etc/group"
initrd=$repo/build/kernel-initrd.cpio
(cd "$stage" && find . | cpio -o -H newc --quiet) >"$initrd"

# Boot. -smp 2 lets the emulated board, the server and the test run side by side.
log=$repo/build/kernel-test.log
booted=$(date +%s.%N)
set +e
timeout 600 qemu-system-x86_64 -accel tcg -smp 2 -m 512M -nodefaults -display none \
    -serial stdio -no-reboot -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" </dev/null | tee "$log"
qemu_rc=${PIPESTATUS[0]}
set -e
finished=$(date +%s.%N)
awk -v s="$started" -v b="$booted" -v f="$finished" \
    'BEGIN { printf "kernel test: guest run %.1f s, whole script %.1f s\n", f - b, f - s }'
if [ "$qemu_rc" = 124 ]; then
    echo "kernel test: FAIL (timeout)"
    exit 1
fi
if grep -q "KERNEL TEST RESULT: PASS" "$log"; then
    echo "kernel test: PASS"
    exit 0
fi
echo "kernel test: FAIL"
exit 1
