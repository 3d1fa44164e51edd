#!/bin/bash
# Runs inside the camera's system (the armhf root, or the emulated camera),
# as root: the settings client on the system bus, through the tests' client
# driver, against the video service that the system runs (the simulator with
# its default values and the package's bus policy).
#
# - As www-data, the web server's user: the channel count, a read, and a
#   write that the simulator reports receiving.
# - As nobody, a user that the policy does not name: the bus refuses the
#   write (FALSE, and its exact "D-Bus call failed" line with the bus's
#   AccessDenied error in the syslog daemon's file), the read gives null, the
#   count -1, and the simulator receives no Set.
#
# Usage: tests/system/client-checks.sh CLIENT_DRIVER LOG_FILE LINE
#        tests/system/client-checks.sh --owner   (only that brevix-video owns the name)
#   LOG_FILE  the syslog daemon's file of every message as
#             "facility.priority tag: message"
#   LINE      the source line of the call-failure log statement
# The simulator's report is read from $BREVIX_SIMULATOR_REPORT, or from its
# unit's journal when that is unset. Prints one line per check passed; exits
# 1 at the first failure.
set -euo pipefail
owner_only=""
if [ "${1:-}" = --owner ]; then
  owner_only=yes
else
  driver=$1
  log_file=$2
  call_line=$3
fi
say_prefix=client
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"

simulator_report() {
  if [ -n "${BREVIX_SIMULATOR_REPORT:-}" ]; then
    cat "$BREVIX_SIMULATOR_REPORT"
  else
    journalctl -q -o cat -u brevix-video-service-sim.service
  fi
}
sets() { simulator_report | grep -c '^set ' || true; }
# simulator_reported LINE: the report holds LINE, read anew on each call (a
# journal's line may come a little after the write). The whole report is
# read: a reader that ended at the line would make the report's writer die
# of SIGPIPE, which pipefail turns into "not there".
simulator_reported() { simulator_report | line=$1 awk '$0 == ENVIRON["line"] { found = 1 } END { exit !found }'; }
# bus_says METHOD: what the bus knows of the owner of the service's name.
bus_says() {
  dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    "org.freedesktop.DBus.$1" string:com.velquor.Video1 | awk '{ print $NF }'
}

simulator_pid=$(bus_says GetConnectionUnixProcessID)
simulator_uid=$(bus_says GetConnectionUnixUser)
[ "$(id -nu "$simulator_uid")" = brevix-video ] ||
  fail "com.velquor.Video1 is owned by uid $simulator_uid, not brevix-video"
say "ok: com.velquor.Video1 is owned by brevix-video (pid $simulator_pid)"
[ -z "$owner_only" ] || exit 0

out=$(runuser -u www-data -- "$driver" num getter strength 2 setter max_gop_length 64 2)
[ "$out" = $'4\noff\nTRUE' ] || fail "as www-data: $(echo "$out" | paste -sd' ')"
# Generous waits: an emulated machine under load may take its time, and a
# pass costs no more for it.
wait_for 60 "the simulator's report of the write" \
  simulator_reported "set /com/velquor/Video1/Channel/2 BMaxGopLength i 64"
[ "$(sets)" -eq 1 ] || fail "the simulator received $(sets) writes, not 1"
say "ok: as www-data: 4 channels, strength off on channel 2, a write of 64 that the simulator received"

out=$(runuser -u nobody -- "$driver" num getter strength 2 setter max_gop_length 48 2)
[ "$out" = $'-1\n(null)\nFALSE' ] || fail "as nobody: $(echo "$out" | paste -sd' ')"
# The bus's refusal, whole; only the client's connection name, its process
# and the processes' command lines vary from run to run.
quote() { sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$1"; }
denied="^$(quote "user.err video_client_driver: Error: src/video_service.cpp[$call_line]set_channel_value(): D-Bus call failed: GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: Rejected send message, 1 matched rules; type=\"method_call\", sender=\":1.")[0-9]+\"$(quote " (uid=65534 pid=")[0-9]+ comm=\"[^\"]*\"\\)$(quote " interface=\"org.freedesktop.DBus.Properties\" member=\"Set\" error name=\"(unset)\" requested_reply=\"0\" destination=\"com.velquor.Video1\" (uid=$simulator_uid pid=$simulator_pid comm=")\"[^\"]*\"\\)\$"
wait_for 60 "the refused write's line in $log_file" grep -qE "$denied" "$log_file"
[ "$(sets)" -eq 1 ] || fail "the simulator received a write from a user the policy does not name"
say "ok: as nobody: the bus refuses the write (FALSE), the read gives null, the count -1, the simulator saw no Set"
say "    $(grep -E "$denied" "$log_file" | tail -n 1)"
