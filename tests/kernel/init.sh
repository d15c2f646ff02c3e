#!/bin/busybox sh
# /init of the guest: mounts what the test needs, loads the HID modules, runs the kernel test
# as root and as an ordinary user, prints one result line and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm /tmp /run
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /run
# No udev here: the devtmpfs node names come from the kernel, and modules load by hand in
# dependency order.
for module in hid uhid hid-generic; do
    insmod /modules/$module.ko || echo "insmod $module failed"
done
echo "guest: kernel $(uname -r), $(grep -c ^processor /proc/cpuinfo) cpu(s), up $(cut -d" " -f1 /proc/uptime) s"
cd /opt/tavik
./tavik-kernel-test
root_rc=$?
./tavik-kernel-test --user 1000
user_rc=$?
if [ "$root_rc" = 0 ] && [ "$user_rc" = 0 ]; then
    echo "KERNEL TEST RESULT: PASS"
else
    echo "KERNEL TEST RESULT: FAIL (root $root_rc, user $user_rc)"
fi
echo "guest: done, up $(cut -d" " -f1 /proc/uptime) s"
sync
poweroff -f
