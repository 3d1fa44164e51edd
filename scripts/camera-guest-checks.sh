#!/bin/bash
# The emulated camera's own checks, run at a test boot by
# brevix-camera-checks.service (as root, once the system is up):
#   - the settings client on the system bus (camera-client-checks.sh);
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

# run NAME COMMAND...: COMMAND's lines as report lines; false when it fails.
run() {
  local name=$1
  shift
  local started=$SECONDS rc=0
  "$@" > >(while IFS= read -r l; do report "$name: $l"; done) 2>&1 || rc=$?
  wait $!
  report "$name: took $((SECONDS - started)) s"
  return "$rc"
}

for unit in rsyslog.service lighttpd.service brevix-video-service-sim.service; do
  systemctl is-active --quiet "$unit" || { report "not running: $unit"; exit; }
done
report "up $(cut -d' ' -f1 /proc/uptime) s: rsyslog, dbus, lighttpd and brevix-video-service-sim are running"

run client "$tests/scripts/camera-client-checks.sh" "$tests/video_client_driver" \
  /var/log/brevix-test.log "$call_line" || exit

run memcheck "$tests/scripts/memcheck.sh" "$tests/build" || exit

# count PROGRAM: callgrind's instructions of one profile-list request.
count() {
  env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=schemaversion=1.3 \
    SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cgi-bin/list_profiles.cgi \
    valgrind --tool=callgrind --callgrind-out-file=/tmp/callgrind.out "$1" >/dev/null 2>/tmp/callgrind.log ||
    return 1
  awk '/^summary:/ { print $2 }' /tmp/callgrind.out
}
callgrind() {
  local program floor
  program=$(count /usr/lib/cgi-bin/list_profiles) && floor=$(count "$tests/build/bench/glib_floor") ||
    { cat /tmp/callgrind.log; return 1; }
  awk -v p="$program" -v f="$floor" 'BEGIN {
    r = p / f
    printf "list_profiles %d, glib_floor %d instructions: %.3fx the GLib floor (target <= 1.10) %s\n",
           p, f, r, r <= 1.10 ? "met" : "MISSED"
    exit r <= 1.10 ? 0 : 1 }'
}
run callgrind callgrind || exit

status=0
