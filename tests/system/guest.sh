# shellcheck shell=bash
# Helpers of the system tests that drive the emulated camera over SSH
# (sourced, not run, after tests/system/lib.sh): the guest runs the commands
# of run(), the host asks the guest's web server through the forwarded port.
# The machine itself is tests/system/camera-machine.sh's.
#
# Set before use: guest_ssh_port, guest_http_port, guest_key (the image
# cache's key, see tests/system/camera-image.sh) and work (a folder for
# logs).

# guest_ssh ARG...: ssh with ARG... (the destination root@127.0.0.1 among
# them) to the guest's SSH server. Once guest_ssh_open has opened the shared
# connection (guest_control, its socket), each command goes over it: a
# connection of its own costs the emulated guest a key exchange, about a
# second each. Where there is none (before, or after a reboot ended it),
# ssh connects afresh.
guest_ssh() {
  ssh -q -i "$guest_key" -p "$guest_ssh_port" -o BatchMode=yes -o ConnectTimeout=10 \
    -o ServerAliveInterval=10 -o ServerAliveCountMax=3 \
    ${guest_control:+-o ControlMaster=no -o "ControlPath=$guest_control"} \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    "$@"
}

# guest_ssh_open SOCKET: opens the shared connection, with its socket at
# SOCKET; it lasts until guest_ssh_close, or until the guest ends it.
guest_ssh_open() {
  guest_control=""
  if guest_ssh -o ControlMaster=yes -o "ControlPath=$1" -o ControlPersist=no -N -f root@127.0.0.1 \
       </dev/null >/dev/null 2>&1; then
    guest_control=$1
  fi
}

# guest_ssh_close: ends the shared connection, if there is one.
guest_ssh_close() {
  [ -n "${guest_control:-}" ] || return 0
  guest_ssh -O exit root@127.0.0.1 >/dev/null 2>&1 || true
  guest_control=""
}

# run COMMAND: runs the shell command line COMMAND in the guest, as root;
# its output and status are COMMAND's.
run() {
  guest_ssh root@127.0.0.1 "$1"
}

# wait_guest SECONDS PID: until the guest's SSH server lets us in and systemd
# has finished starting the system; false when not within SECONDS of the
# clock, or when qemu (PID) ends.
wait_guest() {
  local deadline=$(($(now_ms) + $1 * 1000)) pid=$2 left
  until run true 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 2
  done
  left=$(((deadline - $(now_ms)) / 1000))
  [ "$left" -gt 0 ] || return 1
  run "timeout $left systemctl is-system-running --wait >/dev/null" || true
}

# failure_report: what the guest's servers and journal logged (fail runs
# it), while the guest is still there; bounded, as the guest may be the
# failure, and at once when its machine (qemu_pid) has gone.
failure_report() {
  [ -n "${guest_ssh_port:-}" ] || return 0
  if [ -n "${qemu_pid:-}" ] && ! kill -0 "$qemu_pid" 2>/dev/null; then
    echo "$say_prefix: (the guest's machine has gone: nothing to ask it)"
    return 0
  fi
  echo "$say_prefix: what the guest logged:"
  guest_key=$guest_key guest_ssh_port=$guest_ssh_port guest_control=${guest_control:-} timeout 60 \
    bash -c "$(declare -f guest_ssh run)"$'\n''run "$1"' _ "$(declare -f show_logs); show_logs ''" ||
    echo "$say_prefix: (the guest did not answer over SSH within 60 s)"
}

# boot_guest STATE IMAGE: boots the machine of camera-machine.sh from IMAGE
# (its disk layer, monitor and console's log in the folder STATE), with a
# free port of 127.0.0.1 to its web server and one to its SSH server
# (guest_http_port, guest_ssh_port), and waits until it lets us in; sets
# qemu_pid; and opens the shared SSH connection (guest_ssh_open). Fails
# when the guest is not up within 600 s.
boot_guest() {
  local state=$1 image=$2 started=$SECONDS
  guest_http_port=$(free_port) || fail "no free port on 127.0.0.1"
  guest_ssh_port=$(free_port) || fail "no free port on 127.0.0.1"
  [ "$guest_ssh_port" != "$guest_http_port" ] || guest_ssh_port=$(free_port)
  camera_vm_prepare "$state" "$image"
  camera_vm_args "$state" "$image" "$guest_http_port" "file:$state/console.log" "" "$guest_ssh_port"
  "${camera_qemu[@]}" </dev/null >"$state/qemu.log" 2>&1 &
  qemu_pid=$!
  wait_guest 600 "$qemu_pid" || fail "the guest did not let us in over SSH within 600 s (or qemu ended)"
  guest_ssh_open "$state/ssh.control"
  say "booted: SSH on 127.0.0.1:$guest_ssh_port, HTTP on 127.0.0.1:$guest_http_port after $((SECONDS - started)) s"
}

# guest_states FILE UNIT...: the guest's packages (state and version) and
# each UNIT's state (active and enabled or not), a line each, into FILE.
guest_states() {
  local file=$1
  shift
  run "dpkg-query -W -f '\${Package}:\${Architecture} \${db:Status-Abbrev} \${Version}\n' | sort
    for unit in $*; do
      echo \"unit \$unit \$(systemctl is-active \$unit.service) \$(systemctl is-enabled \$unit.service 2>&1)\"
    done" >"$file"
}

# board_machine_up ARG...: the start of the board command's scenarios on the
# emulated camera (tests/system/board-on-camera*.sh), given the scenario's
# arguments: the root check and --packages DIR (start_system_test), the
# armhf packages (built when DIR is not given), a work folder of the
# scenario's own (work), the DEP-8 testbed's image booted as the board (its
# state in work/machine) and powered off at the end, pass or fail (a board
# command still running in the background, run_pid, ended first), and the
# machine's ed25519 host key in work/known_hosts; sets guest_key and image.
board_machine_up() {
  start_system_test "mounts to make the image, and qemu" "$@"
  scripts/deps.sh board-on-camera
  armhf_packages brevix-list-profiles brevix-video-service-sim brevix-tests
  # The image, held on descriptor 7 while the machine runs (camera_image).
  camera_image 7 --for-autopkgtest
  guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-$say_prefix.XXXXXX")
  state=$work/machine
  mkdir -p "$state"
  qemu_pid="" run_pid=""
  trap board_machine_finish EXIT
  boot_guest "$state" "$image"
  timeout 30 ssh-keyscan -t ed25519 -p "$guest_ssh_port" 127.0.0.1 >"$work/known_hosts" 2>/dev/null &&
    [ -s "$work/known_hosts" ] || fail "no host key from 127.0.0.1:$guest_ssh_port"
}
board_machine_finish() {
  local status=$?
  [ -z "$run_pid" ] || kill -KILL -- "-$run_pid" 2>/dev/null || true
  guest_ssh_close
  [ -z "$qemu_pid" ] || camera_vm_power_off "$state" "$qemu_pid" || true
  [ "$status" = 0 ] || tail -n 30 "$state/console.log" >&2 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}

# put FILE GUEST_PATH: copies a host file into the guest.
put() {
  run "mkdir -p '$(dirname "$2")' && cat >'$2'" <"$1"
}

# guest_apt NAME DIR ARGS: apt ARGS in the guest's folder DIR, as an
# administrator runs it; its output goes to work/NAME.log and is shown when
# it fails.
guest_apt() {
  local name=$1 dir=$2 started=$SECONDS
  shift 2
  if ! run "cd $dir && DEBIAN_FRONTEND=noninteractive apt -y -q $*" >"$work/$name.log" 2>&1; then
    cat "$work/$name.log" >&2
    fail "apt $*"
  fi
  say "    (apt $name: $((SECONDS - started)) s)"
}

# http_status PATH [BODY_FILE]: the guest's web server's status for PATH
# (000 when it has not answered within 10 s); the body goes to BODY_FILE.
http_status() {
  curl -s -o "${2:-/dev/null}" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$guest_http_port$1" ||
    true
}

# expect_status PATH STATUS [EXPECTED_BODY]: PATH answers STATUS within 10 s
# of the clock (a reload of lighttpd is not instant), and then the body
# EXPECTED_BODY byte for byte.
expect_status() {
  local path=$1 want=$2 expected=${3:-} got deadline=$(($(now_ms) + 10000))
  while got=$(http_status "$path" "$work/body") && [ "$got" != "$want" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "$path: status $got, not $want"
    sleep 0.5
  done
  if [ -n "$expected" ] && ! cmp -s "$expected" "$work/body"; then
    diff -u "$expected" "$work/body" >&2 || true
    fail "$path: the body is not the expected document"
  fi
}

# service_up: the simulator's service is active, started at the first try
# (Restart=on-failure would hide a start that the bus refused), and its bus
# name is owned by its user; prints the owner's pid.
service_up() {
  run 'systemctl is-active --quiet brevix-video-service-sim.service' ||
    { run 'systemctl status --no-pager brevix-video-service-sim.service; journalctl -b --no-pager -n 30 -u dbus.service' >&2 || true
      fail "brevix-video-service-sim.service is not active"; }
  local restarts
  restarts=$(run 'systemctl show -p NRestarts --value brevix-video-service-sim.service')
  if [ "$restarts" != 0 ]; then
    run 'journalctl -b --no-pager -n 40 -u brevix-video-service-sim.service -u dbus.service' >&2 || true
    fail "brevix-video-service-sim.service failed $restarts times before it started"
  fi
  local owner uid
  owner=$(run 'dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixUser string:com.velquor.Video1' 2>&1) ||
    fail "com.velquor.Video1 has no owner: $owner"
  uid=$(run 'id -u brevix-video')
  [ "$(echo "$owner" | awk '{print $2}')" = "$uid" ] ||
    fail "com.velquor.Video1 is owned by uid $owner, not brevix-video ($uid)"
  run 'systemctl show -p MainPID --value brevix-video-service-sim.service'
}

# service_gone: the simulator's service is not running and its bus name is
# free.
service_gone() {
  ! run 'systemctl is-active --quiet brevix-video-service-sim.service' ||
    fail "brevix-video-service-sim.service is still active"
  [ "$(run 'dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:com.velquor.Video1' | awk '{print $2}')" = false ] ||
    fail "com.velquor.Video1 still has an owner"
}

# lighttpd_up: lighttpd is active; prints its main pid.
lighttpd_up() {
  run 'systemctl is-active --quiet lighttpd.service' || fail "lighttpd is not active"
  run 'systemctl show -p MainPID --value lighttpd.service'
}

# lighttpd_starts: how many times lighttpd has read its configuration and
# started serving (its error log's "server started" lines; a graceful reload
# is one more).
lighttpd_starts() {
  run 'grep -c "server started" /var/log/lighttpd/error.log || true'
}

# snippet_enabled: true when the link of lighty-enable-mod is there.
snippet_enabled() {
  run 'test -L /etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf'
}

# installed_version PACKAGE: the installed version, or nothing.
installed_version() {
  run "dpkg-query -W -f='\${db:Status-Abbrev} \${Version}' $1 2>/dev/null" | awk '$1 == "ii" {print $2}'
}

# stream_start N EXPECTED [PATH [ABSENT]]: starts request stream N in the
# guest (tests/system/request-stream.sh, put at /var/tmp/brevix), which
# asks for PATH until streams_stop; the first stream clears the last run's.
stream_start() {
  local n=$1 expected=$2 path=${3:-} absent=${4:-}
  if [ "$n" = 1 ]; then
    run "rm -rf /var/tmp/brevix/stream && mkdir -p /var/tmp/brevix/stream"
    stream_apache_log_lines=$(run 'cat /var/log/apache2/error.log 2>/dev/null | wc -l')
  fi
  run "nohup bash /var/tmp/brevix/request-stream.sh '$expected' /var/tmp/brevix/stream/stop \
         /var/tmp/brevix/stream/$n ${path:+'$path'} $absent </dev/null >/dev/null 2>&1 &"
}

# stream_files COUNT GLOB: true when COUNT of the streams' files match GLOB.
stream_files() {
  [ "$(run "ls /var/tmp/brevix/stream/$2 2>/dev/null | wc -l")" = "$1" ]
}

# streams_started COUNT: until COUNT streams have had their first answer
# (60 s).
streams_started() {
  wait_for 60 "$1 request streams started" stream_files "$1" '*.started'
}

# streams_stop COUNT: stops the streams and waits (60 s) for COUNT of them
# to write their figures.
streams_stop() {
  run 'touch /var/tmp/brevix/stream/stop'
  wait_for 60 "$1 request streams ended" stream_files "$1" '[0-9]'
}

# streams_figures N...: the figures of streams N..., summed, in requests,
# failed, wrong, absent and unavailable; fails, showing the streams' logs and
# the web servers' error logs, when one request had no answer or a wrong one,
# or when none was made. A 503 passes only where Apache logged as many
# AH10246 lines since the streams started: mod_cgid's daemon is replaced at
# every graceful reload, and a request that it had taken then is reset and
# answered 503, whatever the configuration (Apache's own fault: a reload
# that the package's install or removal must make risks it for every CGI of
# the server). Any other 503 fails.
streams_figures() {
  local files=() n resets
  for n in "$@"; do files+=("/var/tmp/brevix/stream/$n"); done
  read -r requests failed wrong absent unavailable < <(run "cat ${files[*]}" |
    awk '{r += $1; f += $2; w += $3; a += $4; u += $5} END {print r + 0, f + 0, w + 0, a + 0, u + 0}')
  resets=0
  if [ "$unavailable" -gt 0 ]; then
    resets=$(run "tail -n +$((${stream_apache_log_lines:-0} + 1)) /var/log/apache2/error.log 2>/dev/null |
                  grep -c 'AH10246' || true")
  fi
  if [ "$((failed + wrong))" -ne 0 ] || [ "$requests" -eq 0 ] || [ "$unavailable" -gt "$resets" ]; then
    run 'cat /var/tmp/brevix/stream/*.log' 2>/dev/null | head -n 40 >&2 || true
    run 'tail -n 30 /var/log/apache2/error.log /var/log/lighttpd/error.log' 2>/dev/null >&2 || true
    fail "streams $*: $requests requests, $failed failed, $wrong wrong, $unavailable answered 503 ($resets reset by mod_cgid's reload)"
  fi
  if [ "$unavailable" -gt 0 ]; then
    say "streams $*: $unavailable answered 503 while a graceful reload replaced mod_cgid's daemon (AH10246 in Apache's error log, $resets since the streams started)"
    run 'cat /var/tmp/brevix/stream/*.log' 2>/dev/null | head -n 10 || true
  fi
}

# apache_up: Apache is active; prints its main pid.
apache_up() {
  run 'systemctl is-active --quiet apache2.service' || fail "Apache is not active"
  run 'systemctl show -p MainPID --value apache2.service'
}

# apache_starts: how many times Apache has read its configuration and
# started serving (its error log's "resuming normal operations" lines; a
# graceful reload is one more).
apache_starts() {
  run 'grep -c "resuming normal operations" /var/log/apache2/error.log || true'
}
