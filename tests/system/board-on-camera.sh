#!/usr/bin/env bash
# The board command (scripts/test-board.sh) on the emulated camera, driven
# as any board is, over SSH: the machine of tests/system/camera-machine.sh
# boots the DEP-8 testbed's image (tests/system/camera-image.sh
# --for-autopkgtest: systemd, the tests' dependencies, none of the
# project's packages; offline), with a free port of 127.0.0.1 forwarded to
# its SSH server; its host key is taken once it is up and checked from then
# on. Its lighttpd is stopped first (installed, not running). The board
# command must pass, its last line must say that nothing on the machine
# changed (packages by state and version, services), and lighttpd must be
# stopped again; the machine is powered off at the end, pass or fail.
#
# Usage: tests/system/board-on-camera.sh [--packages DIR] [BOARD_OPTION...]   (as root)
#   BOARD_OPTION  scripts/test-board.sh's own, such as --reboot
set -euo pipefail
say_prefix=board-on-camera
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/system/guest.sh
. "$top/tests/system/guest.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"

start_system_test "mounts to make the image, and qemu" "$@"
scripts/deps.sh board-on-camera
armhf_packages brevix-list-profiles brevix-video-service-sim brevix-tests

image=$(tests/system/camera-image.sh --for-autopkgtest)
guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-board-on-camera.XXXXXX")
state=$work/machine
mkdir -p "$state"
qemu_pid=""
finish() {
  local status=$?
  guest_ssh_close
  [ -z "$qemu_pid" ] || camera_vm_power_off "$state" "$qemu_pid" || true
  [ "$status" = 0 ] || tail -n 30 "$state/console.log" >&2 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

boot_guest "$state" "$image"
timeout 30 ssh-keyscan -p "$guest_ssh_port" 127.0.0.1 >"$work/known_hosts" 2>/dev/null &&
  [ -s "$work/known_hosts" ] || fail "no host key from 127.0.0.1:$guest_ssh_port"

# lighttpd installed but stopped: the tests start it, and it is stopped
# again at the end.
run 'systemctl stop lighttpd.service'
started=$SECONDS
status=0
scripts/test-board.sh "127.0.0.1:$guest_ssh_port" --key "$guest_key" --known-hosts "$work/known_hosts" \
  --packages "$packages" "${options[@]}" | tee "$work/board.out" || status=$?
[ "$status" = 0 ] || fail "the board command: exit status $status after $((SECONDS - started)) s"
tail -n 1 "$work/board.out" | grep -q "^test-board: left on 127.0.0.1: nothing changed" ||
  fail "the board command changed the machine: $(tail -n 1 "$work/board.out")"
lighttpd_state=$(run 'systemctl is-active lighttpd.service' || true)
[ "$lighttpd_state" = inactive ] || fail "lighttpd was stopped before the run, and is $lighttpd_state after it"
say "the board command passed in $((SECONDS - started)) s; lighttpd stopped, as before the run"
