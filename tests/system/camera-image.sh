#!/usr/bin/env bash
# Prints the folder of the emulated camera's boot files: disk.img (an ext4
# image of the whole system, made without a loop mount by mke2fs -d),
# vmlinuz and initrd.img (Debian's armmp kernel and its initrd).
#
# The system is the armhf root of tests/system/arm-root.sh with Debian's kernel,
# systemd, udev and valgrind, and in it the project's armhf packages (the
# CGI and the simulator), installed by dpkg: systemd starts the syslog
# daemon, the system bus, lighttpd with the package's snippet enabled, and
# the simulator as the video service. The serial console logs in as root by
# itself; the network comes up by DHCP on eth0; the SSH server lets root in
# with the image cache's own key (ssh/id_ed25519 in the cache folder, made
# once). No test file of the project is in it: this is the image that
# scripts/camera.sh boots. The machine is offline, so no image keeps the
# mirror's package lists (apt would read their 48 MB at every run).
#
# With --without-packages, the image of the lifecycle test instead: the
# same system with the syslog daemon, the system bus, lighttpd and the SSH
# server, and without the project's packages; and, as on a minimal device,
# without /bin/kill (diverted away); with Apache (stopped, not started at
# boot) from the mirror, and lighttpd's package kept in
# /var/lib/brevix-lifecycle.
#
# With --for-autopkgtest, the image of the DEP-8 testbed
# (tests/system/autopkgtest-camera-setup.sh): the system of
# --without-packages with /bin/kill, and with what the as-installed tests
# depend on (procps, curl, libxml2-utils, binutils) and apt-utils, installed
# from the mirror when the image is made: the machine is offline, so
# autopkgtest installs nothing but the project's packages.
#
# The root and the boot files are cached on the machine: the root by its
# package list, the boot files by the root, the packages and the key. A new
# image of a kind deletes that kind's others, but not one that a run holds
# while it boots it (camera_image in lib.sh): that one goes at a later
# build, once no run holds it.
#
# Usage: tests/system/camera-image.sh PACKAGE_DIR   (as root; the armhf .debs)
#        tests/system/camera-image.sh --without-packages
#        tests/system/camera-image.sh --for-autopkgtest
# BREVIX_IMAGE_CACHE sets the cache folder (default /var/cache/brevix/images).
set -euo pipefail
self=$(realpath "$0")
say_prefix=camera-image
# shellcheck source=tests/system/lib.sh
. "$(dirname "$self")/lib.sh"
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE_DIR | --without-packages | --for-autopkgtest" >&2; exit 2; }
kind=camera
packages=""
if [ "$1" = --without-packages ]; then
  kind=lifecycle
elif [ "$1" = --for-autopkgtest ]; then
  kind=autopkgtest
else
  packages=$(realpath "$1")
fi
cache=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}
cd "$top"

scripts/deps.sh camera-image >&2
root=$(tests/system/arm-root.sh camera-image --prepare tests/system/camera-image-root.sh \
         lighttpd dbus rsyslog libglib2.0-0 adduser \
         linux-image-armmp systemd systemd-sysv udev valgrind libc6-dbg openssh-server)

debs=()
if [ "$kind" = camera ]; then
  for deb in "$packages"/brevix-list-profiles_*_armhf.deb "$packages"/brevix-video-service-sim_*_armhf.deb; do
    [ -f "$deb" ] || { echo "camera-image: no package $deb" >&2; exit 1; }
    debs+=("$deb")
  done
fi
# One image is made at a time on the machine; a second caller waits for it.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# The key that lets the tests in as root over SSH, made once for the cache.
ssh_key=$cache/ssh/id_ed25519
if [ ! -f "$ssh_key" ]; then
  mkdir -p -m 0700 "$cache/ssh"
  ssh-keygen -q -t ed25519 -N "" -C brevix-camera-test -f "$ssh_key.tmp"
  mv "$ssh_key.tmp.pub" "$ssh_key.pub" && mv "$ssh_key.tmp" "$ssh_key"
fi
key=$( (echo "$kind $root"; sha256sum "${debs[@]}" "$self" \
          tests/system/camera-image-assemble.sh tests/system/lib.sh "$ssh_key.pub" |
        cut -d' ' -f1) | sha256sum | cut -c1-16)
image=$cache/$kind-$key
if [ -f "$image/ready" ]; then
  echo "$image"
  exit 0
fi

echo "camera-image: making the image from $root" >&2
start=$SECONDS
rm -rf "$image.tmp"
mkdir -p "$image.tmp"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-image.XXXXXX")
# Failed or stopped, the assembly ends (its namespace's mounts with it)
# before its folders go.
trap 'trap "" INT TERM HUP; end_children 10; rm -rf "$work" "$image.tmp"' EXIT
# The system is put together on an overlay of the cached root, in a mount
# namespace of its own (tests/system/camera-image-assemble.sh), then written
# into the image.
tests/system/namespace.sh tests/system/camera-image-assemble.sh "$root" "$work" "$image.tmp" "$kind" \
  "$ssh_key.pub" "${debs[@]}" >&2 ||
  { echo "camera-image: failed" >&2; exit 1; }
rm -rf "$work"
# Images of this kind of other packages are out of date (but those that a
# run boots), and those of the retired test boot are of no use.
images_prune "$cache" "$kind" "$image"
images_prune "$cache" checks ""
rm -rf "$image"
mv "$image.tmp" "$image"
touch "$image/ready"
trap - EXIT
echo "camera-image: made in $((SECONDS - start)) s" >&2
echo "$image"
