#!/bin/sh
# The init of the test guest (busybox sh, inside the initramfs that
# qemu_test.sh builds): mounts the host's root file system, shared read-only
# over 9p, under a tmpfs overlay, so that the guest runs the host's own
# programs and may write anywhere; mounts the host's result directory at
# /out, and runs the guest's part of the test, named on the kernel command
# line (voran.guest=PATH,ARG,...), there as root. Then powers off.
export PATH=/bin
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
guest=$(sed -n 's/.*voran\.guest=\([^ ]*\).*/\1/p' /proc/cmdline | tr , ' ')
for m in $(cat /modules.order); do insmod "/modules/$m" || echo "vm init: insmod $m failed"; done
mkdir -p /lower /rw /root
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose hostroot /lower || echo "vm init: no host root"
mount -t tmpfs -o size=1536m tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /root || echo "vm init: no overlay"
mkdir -p /root/out
mount -t 9p -o trans=virtio,version=9p2000.L out /root/out || echo "vm init: no result directory"
mount -t proc proc /root/proc
mount -t sysfs sys /root/sys
mount -t devtmpfs dev /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts devpts /root/dev/pts
ln -s /proc/self/fd /root/dev/fd
mount -t tmpfs tmpfs /root/run
# The overlay becomes the root (the kernel's own helpers, modprobe among
# them, are looked for there); the host's static busybox powers off.
exec switch_root /root /usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c \
  "cd /out && $guest >/out/guest.log 2>&1; echo \$? >/out/guest.rc; sync; /bin/busybox poweroff -f"
