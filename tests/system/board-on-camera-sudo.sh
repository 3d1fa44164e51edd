#!/usr/bin/env bash
# The board command (scripts/test-board) on the emulated camera with a login
# through sudo, under systemd: the machine of tests/system/board-on-camera.sh
# (the DEP-8 testbed's image), where the test makes a user, tester, with
# sudo without a password and the machine's SSH key (the machine is the
# test's own, its disk a layer thrown away after). With --user tester:
#   1.-3. lighttpd stopped and disabled: a run interrupted during its tests
#      by TERM, by INT and by HUP (the last two to its process group, as a
#      terminal's Ctrl-C and hangup are; the run started as a script's
#      background job, so with INT ignored): each ends saying so (128 + the
#      signal), and the machine's packages and services (active, enabled)
#      are as before, lighttpd stopped and disabled;
#   4. lighttpd stopped and enabled (boot checks that a boot starts it): a
#      whole run with --reboot: every test passes, the last line says
#      that the run changed nothing, and the packages and services are as
#      before (lighttpd stopped again after the boot started it).
# The machine is powered off at the end, pass or fail.
#
# Usage: tests/system/board-on-camera-sudo.sh [--packages DIR]   (as root)
set -euo pipefail
say_prefix=board-on-camera-sudo
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=tests/system/guest.sh
. "$top/tests/system/guest.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"

board_machine_up "$@"
# sudo for the machine, which is offline: its armhf package from this
# machine's apt.
(cd "$work" && apt-get download -q sudo:armhf >"$work/sudo-download.log" 2>&1) ||
  { cat "$work/sudo-download.log" >&2; fail "apt-get download sudo:armhf (this machine's apt needs the armhf lists)"; }
put "$work"/sudo_*_armhf.deb /tmp/sudo.deb
run 'dpkg -i /tmp/sudo.deb >/dev/null && rm /tmp/sudo.deb &&
  useradd --create-home --shell /bin/bash tester &&
  install -d -m 700 -o tester -g tester ~tester/.ssh &&
  install -m 600 -o tester -g tester /root/.ssh/authorized_keys ~tester/.ssh/authorized_keys &&
  echo "tester ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/tester && chmod 440 /etc/sudoers.d/tester' ||
  fail "making the sudo user"
board=(scripts/test-board "127.0.0.1:$guest_ssh_port" --user tester --key "$guest_key"
       --known-hosts "$work/known_hosts" --packages "$packages")
login=$(timeout 60 ssh -q -i "$guest_key" -p "$guest_ssh_port" -o BatchMode=yes -o "UserKnownHostsFile=$work/known_hosts" \
          tester@127.0.0.1 'id -u; sudo -n id -u' | paste -sd' ') || true
[ "$login" = "1000 0" ] || fail "tester's login and sudo: '$login', not '1000 0'"

units="lighttpd dbus rsyslog"
# before WHAT: the machine's packages and services now, as the runs' before.
before() {
  guest_states "$work/before" $units
  say "before $1: $(sed -n 's/^unit //p' "$work/before" | paste -sd';' | sed 's/;/; /g')"
}
# same_as_before WHEN: the machine's packages and services as before.
same_as_before() {
  guest_states "$work/after" $units
  diff -u "$work/before" "$work/after" >&2 || fail "$1: the machine's packages or services are not as before the run"
  say "ok: $1: the machine's $(grep -vc '^unit' "$work/after") packages and its services as before ($(sed -n 's/^unit //p' "$work/after" | paste -sd';' | sed 's/;/; /g'))"
}

run 'systemctl disable --now lighttpd.service' 2>/dev/null
before "the interrupted runs"
grep -qx 'unit lighttpd inactive disabled' "$work/before" || fail "lighttpd is not stopped and disabled"
for sig in TERM INT HUP; do
  out=$work/interrupted-by-$sig.out
  setsid "${board[@]}" >"$out" 2>&1 &
  run_pid=$!
  started=$SECONDS
  wait_for 900 "the run's first test" bash -c '
    logs=$(sed -n "s/^test-board: logs: //p" "$1")
    [ -n "$logs" ] && grep -q ": test [a-z0-9-]*: \[" "$logs/autopkgtest.log"' _ "$out"
  if [ "$sig" = TERM ]; then kill -TERM "$run_pid"; else kill "-$sig" -- "-$run_pid"; fi
  timeout 900 tail --pid="$run_pid" -f /dev/null || fail "the run interrupted by $sig did not end within 900 s"
  status=0
  wait "$run_pid" || status=$?
  run_pid=""
  sed 's/^/  /' "$out"
  [ "$status" = $((128 + $(kill -l "$sig"))) ] || fail "the run interrupted by $sig: exit status $status"
  tail -n 1 "$out" | grep -q "^test-board: interrupted by $sig; left on 127.0.0.1:$guest_ssh_port: nothing changed by the run" ||
    fail "the run interrupted by $sig: its last line does not say so: $(tail -n 1 "$out")"
  same_as_before "$sig after $((SECONDS - started)) s"
done

run 'systemctl enable lighttpd.service' 2>/dev/null
before "the whole run"
out=$work/whole-run.out
started=$SECONDS
status=0
"${board[@]}" --reboot >"$out" 2>&1 || status=$?
sed 's/^/  /' "$out"
[ "$status" = 0 ] || fail "the whole run through sudo: exit status $status after $((SECONDS - started)) s"
passed=$(awk '$1 == "test-board:" && $3 == "PASS" { print $2 }' "$out" | paste -sd' ')
every=$(sed -n 's/^Tests: *//p' debian/tests/control | tr ' ,' '\n\n' | grep . | paste -sd' ')
[ "$passed" = "$every" ] || fail "the whole run through sudo: passed '$passed', not every test ($every)"
tail -n 1 "$out" | grep -q "^test-board: left on 127.0.0.1:$guest_ssh_port: nothing changed by the run" ||
  fail "the whole run through sudo changed the machine: $(tail -n 1 "$out")"
same_as_before "the whole run with --reboot, every test passed in $((SECONDS - started)) s"
