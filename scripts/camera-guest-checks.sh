#!/bin/bash
# The emulated camera's own checks, run at a test boot by
# brevix-camera-checks.service (as root, once the system is up):
#   - the settings client on the system bus (tests/system/client-checks.sh);
#   - memcheck of every request path (memcheck.sh), on this processor;
#   - callgrind's instructions of one profile-list request of the installed
#     CGI against the GLib floor built with the same flags: at most 1.10x.
# Every line goes to RESULTS (the host reads it) and to the console; the last
# one is "END status=0" when every check passed. Then the machine powers off,
# whatever happened.
#
# Usage: camera-guest-checks.sh RESULTS CALL_LINE
#   CALL_LINE  the source line of the call-failure log statement
set -uo pipefail
results=$1
call_line=$2
tests=/usr/local/lib/brevix-test
exec 3>>"$results"
report() { echo "$*" >&3; echo "$*"; }
status=1
trap 'report "END status=$status"; systemctl poweroff --no-block' EXIT

# run NAME COMMAND...: COMMAND's lines as report lines, then how long it
# took; false when it fails.
run() {
  local name=$1
  shift
  local started=$SECONDS rc
  "$@" 2>&1 | while IFS= read -r l; do report "$l"; done
  rc=${PIPESTATUS[0]}
  report "$name: took $((SECONDS - started)) s"
  return "$rc"
}

for unit in rsyslog.service lighttpd.service brevix-video-service-sim.service; do
  systemctl is-active --quiet "$unit" || { report "not running: $unit"; exit; }
done
report "up $(cut -d' ' -f1 /proc/uptime) s: rsyslog, dbus, lighttpd and brevix-video-service-sim are running"

driver=$tests/build/tests/video_client_driver
run client "$tests/tests/system/client-checks.sh" "$driver" /var/log/brevix-test.log "$call_line" ||
  exit

report "memcheck: valgrind options: ${BREVIX_MEMCHECK_OPTIONS:-(none)} (the stack clash probes' band)"
run memcheck "$tests/scripts/memcheck.sh" "$tests/build" || exit

mkdir -p /tmp/instructions
run callgrind bash -o pipefail -c "cd /tmp/instructions && $tests/bench/check_instructions.sh \
  /usr/lib/cgi-bin/list_profiles $tests/build/bench/glib_floor 1.10 | sed 's/^/callgrind: /'" ||
  exit

status=0
