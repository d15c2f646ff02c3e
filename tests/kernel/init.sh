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
# Now with udevd: the installed rule tags board nodes "uaccess"; this guest rule stands in for
# the seat manager that would give tagged nodes to the logged-in user.
# udevadm test, run earlier, leaves database entries behind; a booted system starts udevd
# without any.
rm -rf /run/udev
mkdir -p /run/udev /etc/udev/rules.d
echo 'SUBSYSTEM=="hidraw", TAG=="uaccess", OWNER="1000"' >/etc/udev/rules.d/99-guest-seat.rules
systemd-udevd --daemon --resolve-names=early
./tavik-kernel-test --udev-user 1000
udev_rc=$?
if [ "$root_rc" = 0 ] && [ "$user_rc" = 0 ] && [ "$udev_rc" = 0 ]; then
    echo "KERNEL TEST RESULT: PASS"
else
    echo "KERNEL TEST RESULT: FAIL (root $root_rc, user $user_rc, udev $udev_rc)"
    # The kernel's own account of dropped reports, if any, tells an emulator stall from a loss.
    dmesg | grep -i -e uhid -e hidraw -e "queue is full" | tail -n 20
fi
echo "guest: done, up $(cut -d" " -f1 /proc/uptime) s"
sync
poweroff -f
