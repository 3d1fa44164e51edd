#!/usr/bin/env bash
# The system test on the emulated camera: the image of tests/system/camera-image.sh
# (the armhf packages installed, systemd starting the syslog daemon, the
# system bus, lighttpd and the simulator) booted as a whole machine with
# qemu-system-arm (tests/system/camera-machine.sh).
#
# From the host, over the one forwarded port: the checks of
# tests/system/http-checks.sh (the documents byte for byte, the served
# schema, a load round). In the guest, brevix-camera-checks.service
# (scripts/camera-guest-checks.sh): the settings client on the system bus as
# www-data and as a user the policy does not name, memcheck of every request
# path, and callgrind's instructions against the GLib floor; its lines reach
# the host through a virtio serial port.
#
# Every run ends with the guest powered off and qemu gone, pass or fail. The
# serial console's log is kept in out/camera-machine/ when anything fails.
#
# Usage: scripts/test-camera-machine.sh [--packages DIR]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
# BREVIX_GUEST_MINUTES bounds the wait for the guest's checks (default 20).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
say() { echo "camera-machine: $*"; }
fail() { echo "camera-machine: FAILED: $*" >&2; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (debootstrap, chroot and mounts to make the image)"
  exit 0
fi
packages=""
[ "${1:-}" != --packages ] || packages=$(realpath "$2")

scripts/deps.sh curl libxml2-utils qemu-system-arm qemu-utils e2fsprogs
if [ -z "$packages" ]; then
  BREVIX_PACKAGE_ARCHS=armhf scripts/build-packages.sh "$top/out/packages"
  packages=$top/out/packages/armhf
fi
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target http_check

started=$SECONDS
image=$(tests/system/camera-image.sh "$packages")
say "image: $image ($((SECONDS - started)) s)"

# shellcheck source=tests/system/camera-machine.sh
. tests/system/camera-machine.sh
state=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-machine.XXXXXX")
keep=$top/out/camera-machine
qemu_pid=""
finish() {
  local status=$?
  if [ -n "$qemu_pid" ]; then camera_vm_power_off "$state" "$qemu_pid"; fi
  if [ "$status" -ne 0 ]; then
    rm -rf "$keep" && mkdir -p "$keep"
    cp "$state/console.log" "$state/results" "$keep/" 2>/dev/null || true
    say "the serial console's log: $keep/console.log"
  fi
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$state"
}
trap finish EXIT

port=$(. tests/system/lib.sh && free_port) || fail "no free port on 127.0.0.1"
camera_vm_prepare "$state" "$image"
camera_vm_args "$state" "$image" "$port" "file:$state/console.log" \
  "systemd.wants=brevix-camera-checks.service"
boot=$SECONDS
"${camera_qemu[@]}" &
qemu_pid=$!
camera_wait_port "$port" 600 "$qemu_pid" ||
  fail "the guest's web server did not answer within 600 s (or qemu ended)"
say "booted: lighttpd answers on 127.0.0.1:$port after $((SECONDS - boot)) s"

tests/system/http-checks.sh "$port" "$state/http" | sed 's/^/camera-machine: /' ||
  fail "the web server's answers"

# The guest's checks, line by line as they come; the last is END status=N.
deadline=$((SECONDS + ${BREVIX_GUEST_MINUTES:-20} * 60))
shown=0
while :; do
  # Whole lines only: the guest may be in the middle of one.
  lines=$(wc -l <"$state/results")
  if [ "$lines" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${lines}s/^/camera-machine: guest: /p" "$state/results"
    shown=$lines
  fi
  guest_status=$(sed -n 's/^END status=//p' "$state/results")
  [ -z "$guest_status" ] || break
  kill -0 "$qemu_pid" 2>/dev/null || fail "qemu ended before the guest's checks did"
  [ "$SECONDS" -lt "$deadline" ] || fail "the guest's checks did not end within ${BREVIX_GUEST_MINUTES:-20} min"
  sleep 1
done
[ "$guest_status" = 0 ] || fail "the guest's checks"

# The guest powers itself off after its checks.
camera_vm_wait_end "$qemu_pid" 120 || fail "the guest did not power off after its checks"
wait "$qemu_pid" || true
qemu_pid=""
say "powered off; boot and checks took $((SECONDS - boot)) s"
say "every check passed"
