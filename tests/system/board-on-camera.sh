#!/usr/bin/env bash
# The board command (scripts/test-board) on the emulated camera, driven as
# any board is, over SSH as root: the machine of
# tests/system/camera-machine.sh boots the DEP-8 testbed's image
# (tests/system/camera-image.sh --for-autopkgtest: systemd, the tests'
# dependencies, none of the project's packages; offline), with a free port of 127.0.0.1 forwarded to its SSH
# server; its ed25519 host key is taken once it is up and checked from then
# on. Its lighttpd is stopped first (installed and enabled, not running).
# The board command must pass, its last line must say that the run changed
# nothing on the machine, and the machine's packages (state and version) and
# services (active, enabled) must be as before: lighttpd stopped again (with
# --reboot the boot starts it, as it is enabled). The machine is powered off
# at the end, pass or fail.
#
# Usage: tests/system/board-on-camera.sh [--packages DIR] [BOARD_OPTION...]   (as root)
#   BOARD_OPTION  scripts/test-board's own, such as --reboot
set -euo pipefail
say_prefix=board-on-camera
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/system/guest.sh
. "$top/tests/system/guest.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"

board_machine_up "$@"

units="lighttpd dbus rsyslog"
# lighttpd installed but stopped: the tests start it, and it is stopped
# again at the end.
run 'systemctl stop lighttpd.service'
guest_states "$work/before" $units
sed -n 's/^unit /  before: /p' "$work/before"
started=$SECONDS
status=0
scripts/test-board "127.0.0.1:$guest_ssh_port" --key "$guest_key" --known-hosts "$work/known_hosts" \
  --packages "$packages" "${options[@]}" | tee "$work/board.out" || status=$?
[ "$status" = 0 ] || fail "the board command: exit status $status after $((SECONDS - started)) s"
tail -n 1 "$work/board.out" | grep -q "^test-board: left on 127.0.0.1:$guest_ssh_port: nothing changed by the run" ||
  fail "the board command changed the machine: $(tail -n 1 "$work/board.out")"
guest_states "$work/after" $units
sed -n 's/^unit /  after: /p' "$work/after"
diff -u "$work/before" "$work/after" >&2 || fail "the machine's packages or services are not as before the run"
say "the board command passed in $((SECONDS - started)) s; the machine's $(grep -vc '^unit' "$work/after") packages and its services as before"
