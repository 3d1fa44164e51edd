# Sourced by the as-installed tests (not a test itself): messages, waiting,
# clean-up at exit, and the camera's system brought up for a test.
#
# testbed_up "$@" (as root) gives a running system: the syslog daemon, the
# system bus, the simulator as the video service (user brevix-video) and
# lighttpd with the package's snippet enabled, as www-data. It sets
#   port           lighttpd's port on 127.0.0.1
#   syslog_file    a file of every system-log message from now on, one line
#                  each, as "facility.priority tag: message"
#   simulator_out  the simulator's report (one line per write it received)
#   work           a folder of the test's own
#   testbed_mode   systemd (the running services) or own (daemons of its own)
# Where systemd runs (a board, the emulated camera), the test uses the
# running services: it enables the snippet when it is not (and disables it
# again at exit), restarts the simulator for its default values, and reads
# the journal. Without an init (an armhf root, a chroot), the test runs in a
# PID and mount namespace of its own and starts each daemon as its Debian
# unit does, with /run and /dev of its own, so that nothing outlives it and
# nothing is left behind; lighttpd takes a free port of 127.0.0.1 alone.
# Either way the test can run again on the same testbed.

test_name=$(basename "$0")
# Messages, failure, waiting and free ports: the system tests' helpers of
# the source tree, each line led by the test's name.
say_prefix=$test_name
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../../tests/system/lib.sh"
installed_tests=/usr/libexec/installed-tests/brevix
installed_tests_data=/usr/share/installed-tests/brevix
# skip REASON: autopkgtest records the test as skipped (restriction skippable).
skip() { echo "$test_name: skipped: $*"; exit 77; }

# at_exit COMMAND...: runs COMMAND when the test ends, pass or fail, the
# last one registered first.
exit_commands=()
at_exit() { exit_commands=("$(printf '%q ' "$@")" "${exit_commands[@]}"); }
run_exit_commands() {
  local status=$? c
  # A failed test says why before its daemons and logs are gone.
  [ "$status" = 0 ] || [ "$status" = 77 ] || testbed_failure_report >&2 || true
  for c in "${exit_commands[@]}"; do eval "$c" || true; done
  exit "$status"
}
trap run_exit_commands EXIT
# fail's own report would come before the exit path's: one is enough.
failure_reported=yes

# testbed_failure_report: what the web server logged since testbed_up, what
# the daemons of the test's own printed, and the last lines of the system's
# log (the journal since testbed_up, or the syslog daemon's file).
lighttpd_error_log=/var/log/lighttpd/error.log
lighttpd_error_log_start=""
journal_cursor=""
testbed_failure_report() {
  echo "$test_name: failed; what the testbed logged:"
  if [ -n "$lighttpd_error_log_start" ] && [ -f "$lighttpd_error_log" ]; then
    echo "--- $lighttpd_error_log since the test began:"
    tail -c +"$((lighttpd_error_log_start + 1))" "$lighttpd_error_log" | tail -n 40
  fi
  local f
  for f in "${work:-/nonexistent}"/*.out; do
    [ -s "$f" ] || continue
    echo "--- $f, its last lines:"
    tail -n 20 "$f"
  done
  if [ "${testbed_mode:-}" = systemd ]; then
    echo "--- the journal since the test began, its last lines:"
    journalctl --no-pager -q ${journal_cursor:+--after-cursor="$journal_cursor"} | tail -n 40
  elif [ -s "${syslog_file:-}" ]; then
    echo "--- the system log since the test began, its last lines:"
    tail -n 40 "$syslog_file"
  fi
}

# bounded SECONDS COMMAND...: COMMAND, failing the test, naming it and the
# caller's line, when it has not ended within SECONDS.
bounded() {
  local seconds=$1 rc=0
  shift
  timeout "$seconds" "$@" || rc=$?
  [ "$rc" != 124 ] || fail "$*: not ended within $seconds s (${BASH_SOURCE[1]##*/}:${BASH_LINENO[0]})"
  return "$rc"
}

# Enables a lighttpd snippet; lighty-enable-mod exits 2 when it already is.
# Sets module_enabled_here to yes when this call enabled it.
enable_lighttpd_module() {
  local rc=0 out
  out=$(lighty-enable-mod "$1" 2>&1) || rc=$?
  case $rc in
    0) module_enabled_here=yes ;;
    2) module_enabled_here="" ;;
    *) echo "$out" >&2; fail "lighty-enable-mod $1: exit status $rc" ;;
  esac
}

disable_lighttpd_module() { lighty-disable-mod "$1" >/dev/null 2>&1; }

# with_test_snippet: the build without a profile table at its own URL, for
# this test's run only. Call before testbed_up.
test_snippet=""
with_test_snippet() { test_snippet=/etc/lighttpd/conf-enabled/99-brevix-tests.conf; }

# journal_lines CURSOR: the journal's entries after CURSOR, each as
# "facility.priority tag: message".
journal_lines() {
  journalctl -q -o export --output-fields=MESSAGE,PRIORITY,SYSLOG_FACILITY,SYSLOG_IDENTIFIER \
    ${1:+--after-cursor="$1"} | awk '
    BEGIN {
      split("kern user mail daemon auth syslog lpr news uucp cron authpriv ftp", f, " ")
      for (i = 1; i <= 12; i++) facility[i - 1] = f[i]
      for (i = 16; i <= 23; i++) facility[i] = "local" (i - 16)
      split("emerg alert crit err warning notice info debug", p, " ")
      for (i = 1; i <= 8; i++) priority[i - 1] = p[i]
    }
    function entry() {
      if (message != "" && fac != "") print facility[fac] "." priority[pri] " " tag ": " message
      message = ""; fac = ""; pri = ""; tag = ""
    }
    /^$/ { entry(); next }
    /^MESSAGE=/ { message = substr($0, 9) }
    /^SYSLOG_FACILITY=/ { fac = substr($0, 17) }
    /^PRIORITY=/ { pri = substr($0, 10) }
    /^SYSLOG_IDENTIFIER=/ { tag = substr($0, 19) }
    END { entry() }'
}

# follow_journal CURSOR: keeps syslog_file and simulator_out up to date with
# the journal after CURSOR, twice a second (a pipe from journalctl -f would
# wait in a reader's buffer).
# The loop ends between two rounds (stop_following), so that no round of
# it is cut in half when the test's folder goes.
follow_journal() {
  local cursor=$1 going=$syslog_file.following
  : >"$going"
  while [ -e "$going" ]; do
    journal_lines "$cursor" >"$syslog_file.new" && mv "$syslog_file.new" "$syslog_file"
    journalctl -q -o cat -u brevix-video-service-sim.service ${cursor:+--after-cursor="$cursor"} \
      >"$simulator_out.new" && mv "$simulator_out.new" "$simulator_out"
    sleep 0.5
  done &
  at_exit stop_following $! "$going"
}

# stop_following PID GOING: ends follow_journal's loop PID within 10 s.
stop_following() {
  rm -f "$2"
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# lighttpd_port: the port that the system's lighttpd listens on, as its
# configuration says. (Each reader of a program's output here reads all of
# it: one that ended at its line would make the program die of SIGPIPE,
# which pipefail turns into the test's failure.)
lighttpd_port() {
  local port
  port=$(lighttpd -p -f /etc/lighttpd/lighttpd.conf 2>/dev/null |
           awk -F'= *' '/^[ \t]*server.port[ \t]*=/ && port == "" { port = $2 } END { print port }')
  echo "${port:-80}"
}

# need_simulator: skips the test where the simulator is not installed (a
# board whose own video service provides velquor-video-service).
need_simulator() {
  [ ! -x /usr/sbin/video_service_sim ] || return 0
  local provider why=""
  provider=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' 2>/dev/null |
    awk '$1 == "ii" && /velquor-video-service/ && provider == "" { provider = $2 } END { print provider }')
  [ -z "$provider" ] || why=" (the board's own video service, $provider, provides velquor-video-service)"
  skip "the simulator is not installed$why: this test needs the simulator's known values"
}

testbed_up() {
  need_simulator
  if [ -d /run/systemd/system ]; then
    testbed_systemd
  elif [ -z "${BREVIX_TESTBED_NAMESPACE:-}" ]; then
    if ! unshare --mount --pid --fork true 2>/dev/null; then
      # unshare makes / private in the new namespace, which only a mount
      # can be: a chroot whose folder is no mount point refuses that, and
      # without it the test's mounts would reach the host's system.
      unshare --mount --propagation unchanged --pid --fork true 2>/dev/null &&
        skip "no init, and / is no mount point (a chroot of a plain folder), so the test's own mounts would reach the host: make the chroot's folder a mount point first (mount --bind DIR DIR) and the test runs there"
      skip "no init to run the services, and no mount and PID namespace for daemons of the test's own (unshare refused)"
    fi
    # Again, as the first process of a PID namespace: when it ends, the
    # kernel ends every daemon that it started.
    exec env BREVIX_TESTBED_NAMESPACE=1 unshare --mount --pid --fork --kill-child --mount-proc \
      "$0" "$@"
  else
    testbed_own_daemons
  fi
}

testbed_systemd() {
  testbed_mode=systemd
  work=$(mktemp -d "${AUTOPKGTEST_TMP:-/tmp}/brevix-tests.XXXXXX")
  at_exit rm -rf "$work"
  syslog_file=$work/syslog
  simulator_out=$work/simulator.out
  # Everything that the journal receives from here on.
  local cursor
  cursor=$(journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p')
  journal_cursor=$cursor
  lighttpd_error_log_start=$(stat -c %s "$lighttpd_error_log" 2>/dev/null || echo 0)
  : >"$syslog_file"
  : >"$simulator_out"
  follow_journal "$cursor"
  # What was stopped is stopped again at the end.
  local unit lighttpd_running=""
  for unit in dbus.service lighttpd.service brevix-video-service-sim.service; do
    systemctl is-active --quiet "$unit" || at_exit timeout 120 systemctl stop "$unit"
  done
  systemctl is-active --quiet lighttpd.service && lighttpd_running=yes
  bounded 120 systemctl start dbus.service
  bounded 120 systemctl restart brevix-video-service-sim.service
  # The snippets go in before a stopped lighttpd starts: a reload right
  # after its start can come before lighttpd handles the signal, which
  # then ends it. A running one reloads (gracefully), and again at the end.
  local reload=""
  enable_lighttpd_module brevix-list-profiles
  if [ -n "$module_enabled_here" ]; then
    [ -z "$lighttpd_running" ] || at_exit timeout 120 systemctl reload lighttpd.service
    at_exit disable_lighttpd_module brevix-list-profiles
    reload=yes
  fi
  if [ -n "$test_snippet" ] && [ ! -e "$test_snippet" ]; then
    ln -s "$installed_tests_data/list_profiles_no_profiles.conf" "$test_snippet"
    [ -z "$lighttpd_running" ] || at_exit timeout 120 systemctl reload lighttpd.service
    at_exit rm -f "$test_snippet"
    reload=yes
  fi
  if [ -z "$lighttpd_running" ]; then
    bounded 120 systemctl start lighttpd.service
  elif [ -n "$reload" ]; then
    bounded 120 systemctl reload lighttpd.service
  fi
  port=$(lighttpd_port)
  wait_for 30 "the simulator's ready line" grep -qx ready "$simulator_out"
  # A reload takes effect once lighttpd has read the configuration again.
  wait_for 30 "lighttpd serving the CGI on 127.0.0.1:$port" \
    curl -sf --max-time 10 -o /dev/null "http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3"
  if [ -n "$test_snippet" ]; then
    wait_for 30 "lighttpd serving the build without a profile table" \
      curl -sf --max-time 10 -o /dev/null "http://127.0.0.1:$port/cgi-bin/list_profiles_no_profiles.cgi"
  fi
  say "testbed: systemd's services: the journal, dbus, brevix-video-service-sim, lighttpd on 127.0.0.1:$port"
}

testbed_own_daemons() {
  testbed_mode=own
  [ -x /usr/sbin/rsyslogd ] ||
    skip "no init, and no syslog daemon to start: rsyslog is not installed"
  # A /run and a /dev of the test's own: no socket, pid file or lock of an
  # earlier run is in the way, and none is left.
  local host_dev=/run/brevix-tests-host-dev node
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p "$host_dev"
  mount --rbind /dev "$host_dev"
  mount -t tmpfs -o mode=0755 tmpfs /dev
  for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$host_dev/$node" "/dev/$node"
  done
  mkdir -p /dev/pts /dev/shm
  [ ! -d "$host_dev/pts" ] || mount --rbind "$host_dev/pts" /dev/pts
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  ln -s /proc/self/fd /dev/fd
  # The syslog daemon would read the kernel's log, which is not the test's.
  mount --bind /dev/null /proc/kmsg

  work=/run/brevix-tests
  mkdir -p "$work"
  lighttpd_error_log_start=$(stat -c %s "$lighttpd_error_log" 2>/dev/null || echo 0)
  syslog_file=$work/syslog
  simulator_out=$work/simulator.out

  enable_lighttpd_module brevix-list-profiles
  if [ -n "$module_enabled_here" ]; then
    at_exit disable_lighttpd_module brevix-list-profiles
  fi
  if [ -n "$test_snippet" ] && [ ! -e "$test_snippet" ]; then
    ln -s "$installed_tests_data/list_profiles_no_profiles.conf" "$test_snippet"
    at_exit rm -f "$test_snippet"
  fi

  # The stock configuration, plus every message once more with its facility
  # and priority.
  cat >"$work/rsyslog.conf" <<CONF
include(file="/etc/rsyslog.conf")
template(name="BrevixTests" type="string" string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\n")
*.* action(type="omfile" file="$syslog_file" template="BrevixTests")
CONF
  /usr/sbin/rsyslogd -n -iNONE -f "$work/rsyslog.conf" >"$work/rsyslogd.out" 2>&1 &
  wait_for 30 "rsyslogd's /dev/log" test -S /dev/log
  mkdir -p /run/dbus
  /usr/bin/dbus-daemon --system --nofork --nopidfile --syslog-only >"$work/dbus.out" 2>&1 &
  wait_for 30 "the system bus" test -S /run/dbus/system_bus_socket
  runuser -u brevix-video -- /usr/sbin/video_service_sim >"$simulator_out" 2>&1 &
  wait_for 30 "the simulator on the system bus" grep -qx ready "$simulator_out"

  # The system's configuration, whatever it sets, listening on a free port
  # of 127.0.0.1 alone: lighttpd's ":=" replaces a value set before (a
  # second "=" would be refused), and the stock IPv6 socket goes.
  port=$(free_port) || fail "no free port on 127.0.0.1"
  sed -e '/^include_shell "\/usr\/share\/lighttpd\/use-ipv6.pl " + server.port$/d' \
    /etc/lighttpd/lighttpd.conf >"$work/lighttpd.conf"
  printf 'server.bind := "127.0.0.1"\nserver.port := %s\n' "$port" >>"$work/lighttpd.conf"
  /usr/sbin/lighttpd -tt -f "$work/lighttpd.conf" >"$work/lighttpd-tt.out" 2>&1 ||
    { cat "$work/lighttpd-tt.out" >&2; fail "lighttpd -tt refuses the configuration"; }
  /usr/sbin/lighttpd -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  local lighttpd_pid=$!
  wait_for 60 "lighttpd on 127.0.0.1:$port" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  # lighttpd listens before it gives up root; every one of its user ids
  # must become www-data's.
  local uid
  uid=$(id -u www-data) || fail "no user www-data"
  wait_for 30 "lighttpd running as www-data" awk -v uid="$uid" \
    '/^Uid:/ { exit !($2 == uid && $3 == uid && $4 == uid && $5 == uid) }' "/proc/$lighttpd_pid/status"
  say "testbed: no init; started rsyslogd, dbus-daemon --system, video_service_sim (brevix-video), lighttpd (www-data) on 127.0.0.1:$port"
}
