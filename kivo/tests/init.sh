#!/bin/sh
# Guest init: prepares the system, runs the cases, powers off. The kernel
# hands "guest_run=NAME" from its command line over in the environment: it
# picks the set of cases (see guest_main.cc).
/bin/busybox --install -s /bin
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/net /run/netns
[ -e /dev/net/tun ] || mknod /dev/net/tun c 10 200
for m in $(cat /lib/modules.load); do insmod /lib/$m.ko; done
/iproute/ip link set lo up
echo "guest: kernel $(uname -r)"
/bin/kivo_guest /lib/kivo.ko /lib/kivo_squat.ko /lib/kivo_pinned.ko
echo "guest: done"
poweroff -f
