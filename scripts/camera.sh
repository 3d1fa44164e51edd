#!/usr/bin/env bash
# Boots the emulated camera for hands-on use: the image of
# tests/system/camera-image.sh (built, or taken from the cache) as a whole 32-bit
# ARM machine under qemu-system-arm, its serial console on this terminal,
# its web server on one port of 127.0.0.1. Prints the URL to try; Ctrl-C
# powers the guest off (the power button: a clean shutdown), and the script
# ends with qemu.
#
# Usage: scripts/camera.sh [--packages DIR] [PORT]   (as root; PORT default 8080)
#   --packages DIR  the armhf .deb files to install (default: built now)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
packages=""
if [ "${1:-}" = --packages ]; then
  packages=$(realpath "$2")
  shift 2
fi
port=${1:-8080}
[ "$(id -u)" -eq 0 ] || { echo "camera: needs root (debootstrap, chroot and mounts make the image)" >&2; exit 1; }
[ -t 0 ] || { echo "camera: needs a terminal for the serial console" >&2; exit 1; }

scripts/deps.sh camera
if [ -z "$packages" ]; then
  BREVIX_PACKAGE_ARCHS=armhf DEB_BUILD_OPTIONS=nocheck scripts/build-packages.sh "$top/out/packages"
  packages=$top/out/packages/armhf
fi
say_prefix=camera
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
# Held while the machine runs, so that no other run's build deletes it.
camera_image 7 "$packages"

# shellcheck source=tests/system/camera-machine.sh
. tests/system/camera-machine.sh
state=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-camera.XXXXXX")
qemu_pid=""
power_off() {
  trap '' INT
  if [ -n "$qemu_pid" ]; then
    echo
    echo "camera: powering off"
    camera_vm_power_off "$state" "$qemu_pid"
  fi
}
finish() {
  power_off
  jobs -p | xargs -r kill 2>/dev/null || true
  stty sane 2>/dev/null || true
  rm -rf "$state"
}
trap finish EXIT
trap 'power_off; exit 0' INT TERM

camera_vm_prepare "$state" "$image"
camera_vm_args "$state" "$image" "$port" chardev:console ""
# qemu runs in a session of its own, so that Ctrl-C on this terminal comes to
# this script, which powers the guest off, and not to qemu, which would stop
# at once. The console stays on the terminal.
camera_qemu+=(-chardev stdio,id=console,signal=on)
cat <<TEXT
camera: booting the emulated camera (a minute or two); its console follows.
camera: the console logs in as root by itself once the system is up.
camera: then try: curl -i 'http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3'
camera: Ctrl-C powers it off.
TEXT
setsid "${camera_qemu[@]}" </dev/tty >/dev/tty &
qemu_pid=$!
wait "$qemu_pid" || true
qemu_pid=""
