#!/bin/busybox sh
# shellcheck shell=dash disable=SC1091
# /init of the guest: loads the 9p modules, mounts the host's root (read-only) and the results
# share, gives the root the writable places wine needs, runs guest.sh in it and powers off.
# /config (written by ci.sh) sets REPO, OUT, BOUND and CACHE (empty: no prefix cache).
/bin/busybox --install -s /bin
export PATH=/bin
. /config
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
say() { echo "wine32 guest: $*"; }
give_up() {
    say "GUEST FAILURE: $*"
    dmesg | tail -n 60
    poweroff -f
}
# No udev: modules load by hand, in dependency order.
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
    netfs fscache 9pnet 9pnet_virtio 9p; do
    insmod /modules/$module.ko || give_up "insmod $module"
done
root=/host
mkdir -p $root
# The root never changes while the guest runs: let the guest cache it.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot $root ||
    give_up "mount of the host's root"
# A way to the repository that the tmpfs mounts below cannot cover (a clone under /tmp).
mkdir -p /repository && mount --bind "$root$REPO" /repository ||
    give_up "bind of the repository $REPO"
# In the guest only: the server wine starts is the 32-bit one, whatever else the host has.
mount --bind $root/usr/lib/wine/wineserver32 $root/usr/lib/wine/wineserver &&
    mount -t proc proc $root/proc &&
    mount -t sysfs sysfs $root/sys &&
    mount -t devtmpfs devtmpfs $root/dev &&
    mkdir -p $root/dev/pts $root/dev/shm &&
    mount -t devpts devpts $root/dev/pts &&
    mount -t tmpfs -o mode=1777,size=512m tmpfs $root/dev/shm &&
    mount -t tmpfs -o mode=1777,size=1600m tmpfs $root/tmp &&
    mount -t tmpfs -o mode=0755,size=64m tmpfs $root/run ||
    give_up "mounts inside the root"
if [ ! -f "$root$REPO/tests/wine32/guest.sh" ]; then
    mkdir -p "$root$REPO" && mount --bind /repository "$root$REPO" ||
        give_up "the repository $REPO again over the guest's tmpfs"
fi
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 results "$root$OUT" ||
    give_up "mount of the results share at $OUT"
if [ -n "$CACHE" ]; then
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 cache "$root$CACHE" ||
        give_up "mount of the prefix cache at $CACHE"
fi
say "booted: kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpus, up $(cut -d' ' -f1 /proc/uptime) s"
cut -d' ' -f1 /proc/uptime >"$root$OUT"/booted
timeout "$BOUND" chroot $root /bin/bash "$REPO/tests/wine32/guest.sh" "$REPO" "$OUT" "$CACHE"
rc=$?
dmesg >"$root$OUT"/kernel.log
say "guest.sh ended with status $rc, up $(cut -d' ' -f1 /proc/uptime) s"
echo $rc >"$root$OUT"/guest-status
sync
umount "$root$OUT"
[ -z "$CACHE" ] || umount "$root$CACHE"
poweroff -f
