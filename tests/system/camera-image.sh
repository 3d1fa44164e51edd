#!/usr/bin/env bash
# Prints the folder of the emulated camera's boot files: disk.img (an ext4
# image of the whole system, made without a loop mount by mke2fs -d),
# vmlinuz and initrd.img (Debian's armmp kernel and its initrd).
#
# The system is the armhf root of tests/system/arm-root.sh with Debian's kernel,
# systemd, udev and valgrind, and in it the project's armhf packages,
# installed by dpkg: systemd starts the syslog daemon, the system bus,
# lighttpd with the package's snippet enabled, and the simulator as the video
# service. The serial console logs in as root by itself; the network comes
# up by DHCP on eth0; the SSH server lets root in with the image cache's own
# key (ssh/id_ed25519 in the cache folder, made once). The test programs
# (built here for armhf) and the checks of the emulated camera lie in
# /usr/local/lib/brevix-test, with the unit that runs them,
# brevix-camera-checks.service, which only a test boot asks for.
#
# With --without-packages, the image of the lifecycle test instead: the
# same system with the syslog daemon, the system bus, lighttpd and the SSH
# server, and neither the project's packages nor the test files; and, as on
# a minimal device, without /bin/kill (diverted away).
#
# With --for-autopkgtest, the image of the DEP-8 testbed
# (tests/system/autopkgtest-camera-setup.sh): the system of
# --without-packages with /bin/kill, and with what the as-installed tests
# depend on (procps, curl, libxml2-utils, binutils) and apt-utils, installed
# from the mirror when the image is made: the machine is offline, so
# autopkgtest installs nothing but the project's packages.
#
# The root and the boot files are cached on the machine: the root by its
# package list, the boot files by the root, the packages, the test files and
# the key; one image of each kind is kept.
#
# Usage: tests/system/camera-image.sh PACKAGE_DIR   (as root; the armhf .debs)
#        tests/system/camera-image.sh --without-packages
#        tests/system/camera-image.sh --for-autopkgtest
# BREVIX_IMAGE_CACHE sets the cache folder (default /var/cache/brevix/images).
set -euo pipefail
self=$(realpath "$0")
top=$(cd "$(dirname "$self")/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE_DIR | --without-packages | --for-autopkgtest" >&2; exit 2; }
kind=checks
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

scripts/deps.sh openssh-client >&2
root=$(tests/system/arm-root.sh camera-image --prepare tests/system/camera-image-root.sh \
         lighttpd dbus rsyslog libglib2.0-0 adduser \
         linux-image-armmp systemd systemd-sysv udev valgrind libc6-dbg openssh-server)

debs=()
test_files=()
if [ "$kind" = checks ]; then
  # The test programs that the image carries, built for armhf.
  scripts/deps-arm.sh >&2
  cmake --preset armhf >/dev/null
  cmake --build build-armhf -j "$(nproc)" --target list_profiles_no_profiles \
    list_profiles_scripted_cgi video_client_driver glib_floor >&2
  for deb in "$packages"/brevix-list-profiles_*_armhf.deb "$packages"/brevix-video-service-sim_*_armhf.deb; do
    [ -f "$deb" ] || { echo "camera-image: no package $deb" >&2; exit 1; }
    debs+=("$deb")
  done
  # The test files, from the armhf build and the source tree.
  test_files=(
  build-armhf/tests/list_profiles_no_profiles
  build-armhf/tests/list_profiles_scripted_cgi
  build-armhf/tests/video_client_driver
  build-armhf/bench/glib_floor
  tests/system/client-checks.sh
  scripts/camera-guest-checks.sh
  scripts/memcheck.sh
  bench/check_instructions.sh
  bench/count_instructions.sh
  scripts/stack-probe-band.sh
  tests/support/private_bus.conf
  tests/support/rsyslog-brevix-test.conf
  )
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
key=$( (echo "$kind $root"; sha256sum "${debs[@]}" "${test_files[@]}" "$self" \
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
# The system is put together on an overlay of the cached root, in a mount
# namespace of its own (tests/system/camera-image-assemble.sh), then written
# into the image.
tests/system/namespace.sh tests/system/camera-image-assemble.sh "$root" "$work" "$image.tmp" "$kind" \
  "$ssh_key.pub" "${debs[@]}" >&2 ||
  { rm -rf "$work" "$image.tmp"; echo "camera-image: failed" >&2; exit 1; }
rm -rf "$work"
# Images of this kind of other packages or test files are out of date.
for old in "$cache/$kind"-*/ready "$cache"/camera-*/ready; do
  [ -e "$old" ] || continue
  rm -rf "$(dirname "$old")"
done
rm -rf "$image"
mv "$image.tmp" "$image"
touch "$image/ready"
echo "camera-image: made in $((SECONDS - start)) s" >&2
echo "$image"
