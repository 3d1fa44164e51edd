#!/usr/bin/env bash
# Puts the emulated camera's system together for tests/system/camera-image.sh,
# in a mount namespace of its own (tests/system/namespace.sh): on an overlay,
# in WORK, of the cached root ROOT, the packages DEB... (kind camera), the
# tests' dependencies (autopkgtest) or no /bin/kill, Apache and lighttpd's
# package (lifecycle), the machine's settings and SSH_KEY as root's key; then writes the kernel, the
# initrd and the ext4 image disk.img into OUT.
# Usage: tests/system/camera-image-assemble.sh ROOT WORK OUT KIND SSH_KEY [DEB...]
#        (as root, in a mount namespace)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
root=$1 work=$2 out=$3 kind=$4 ssh_key=$5
shift 5
cd "$top"
say_prefix=camera-image
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
mount_root_overlay "$root" "$work"
r=$work/root
mount -t tmpfs tmpfs "$r/tmp"
mount --bind /dev "$r/dev"

# from_mirror COMMAND...: runs COMMAND in the root with this machine's
# resolver, for apt-get and the mirror of the root's apt lists; the
# downloaded files in apt's cache are not kept.
from_mirror() {
  cp -a "$r/etc/resolv.conf" "$work/resolv.conf"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf"
  DEBIAN_FRONTEND=noninteractive chroot "$r" "$@" >"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; exit 1; }
  chroot "$r" apt-get clean
  cp -a "$work/resolv.conf" "$r/etc/resolv.conf"
}

if [ "$kind" = camera ]; then
  root_install_packages "$r" "$@"
elif [ "$kind" = autopkgtest ]; then
  # The tests' dependencies, from the mirror of the root's apt lists.
  from_mirror apt-get -q -y --no-install-recommends install procps curl libxml2-utils binutils apt-utils
else
  # As on a minimal camera, no /bin/kill: procps is here only for the SSH
  # server, and Debian's lighttpd.service reloads with /bin/kill.
  chroot "$r" dpkg-divert --quiet --local --rename --divert /bin/kill.procps --add /bin/kill
  # Apache beside lighttpd, stopped at boot (lighttpd has port 80), from the
  # mirror, with nothing started while it is set up; and lighttpd's own
  # package in /var/lib/brevix-lifecycle, to install it again after a purge
  # on the offline machine.
  printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
  chmod 755 "$r/usr/sbin/policy-rc.d"
  from_mirror apt-get -q -y --no-install-recommends install apache2
  mkdir -p "$r/var/lib/brevix-lifecycle"
  from_mirror sh -c 'cd /var/lib/brevix-lifecycle && apt-get -q download lighttpd'
  rm -f "$r/usr/sbin/policy-rc.d"
  chroot "$r" systemctl disable --quiet apache2.service
fi

# The machine is offline (qemu's restrict=on), so the mirror's package
# lists serve no install; without them, each apt run on the emulated
# processor reads the installed packages and the local files it is given,
# not the whole archive's 48 MB index.
find "$r/var/lib/apt/lists" -maxdepth 1 -type f -delete
rm -f "$r"/var/cache/apt/*.bin

# The machine: its name, its disk, its network (DHCP from qemu's user-mode
# network), its console.
echo camera >"$r/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tcamera\n' >"$r/etc/hosts"
echo '/dev/vda / ext4 errors=remount-ro 0 0' >"$r/etc/fstab"
printf '[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n' >"$r/etc/systemd/network/20-eth0.network"
chroot "$r" systemctl enable --quiet systemd-networkd.service
mkdir -p "$r/etc/systemd/system/serial-getty@ttyAMA0.service.d"
cat >"$r/etc/systemd/system/serial-getty@ttyAMA0.service.d/autologin.conf" <<'UNIT'
# A test bench: whoever has the serial console (the one who started qemu)
# is root on it.
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --keep-baud 115200,57600,38400,9600 - $TERM
UNIT
# Nothing on the machine fetches or upgrades anything by itself.
chroot "$r" systemctl mask --quiet apt-daily.timer apt-daily-upgrade.timer
# The tests' key lets them in as root.
install -d -m 0700 "$r/root/.ssh"
install -m 0600 "$ssh_key" "$r/root/.ssh/authorized_keys"

cp -L "$r"/boot/vmlinuz-*-armmp "$out/vmlinuz"
cp -L "$r"/boot/initrd.img-*-armmp "$out/initrd.img"
umount "$r/dev" "$r/tmp" "$r/proc"
# Room for logs and the tests' files beside the system.
size_mib=$(( $(du -sm "$r" | cut -f1) + 512 ))
mke2fs -q -t ext4 -L camera -d "$r" "$out/disk.img" "${size_mib}M" >/dev/null
