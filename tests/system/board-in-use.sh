#!/usr/bin/env bash
# The board command (scripts/test-board) on a board in real use, driven over
# SSH as any board is, while others use the board too: the native root of
# tests/system/board-in-use-root.sh (its own video service, lighttpd serving
# another program's CGI and a page beside Debian's 10-cgi with the
# integrator's server.bind, rsyslog removed with its changed configuration
# kept, curl below its candidate, a local user, root's notes in its home;
# offline, apt on a local repository) on an overlay, running sshd, lighttpd
# and its video service without an init, in a PID and network namespace of
# the test's own (only its loopback: the board's address is 127.0.0.1).
#   1. A whole run while others use the board: during its tests another
#      SSH session installs hello (as unattended-upgrades would), the
#      administrator upgrades curl, and the local user makes
#      "/tmp/autopkgtest *" and /tmp/autopkgtest.other/keep. The run
#      passes; afterwards the board is as before but for exactly those
#      changes, root's home is whole, and the last line says that the run
#      changed nothing and names what others changed.
#   2. A known_hosts file with another host key than the board's, and an
#      empty one: refused before anything is done, saying why; for the
#      empty one, the steps that it names to add the key work as written.
#   3. TERM during the tests, and 4. INT during the tests of a run started
#      as a background job of a script (INT ignored at its start), sent to
#      its process group as a terminal's Ctrl-C is: each ends saying that
#      it was interrupted (128 + the signal), and the board is as before.
#   5. A run killed (KILL, its process group) during its tests; the
#      administrator then installs camera-debug-tools, which needs the
#      binutils that the killed run installed; the next run undoes the
#      killed run's journal but for binutils and what it needs (naming
#      why), passes, and the board is as before but for camera-debug-tools
#      and those.
#   6. The board without its own video service and with rsyslog installed
#      again, libdbus-1-3 below the version that dbus (the simulator's
#      system bus) needs: refused before anything changes, naming the
#      upgrade and --accept-changes; with --accept-changes the run passes
#      and its last line names the upgrade, the one change.
#   7. Security updates pending (libc6-dbg only at a version above the
#      installed libc6): libc6-dbg is left out, and valgrind with it (it
#      depends on libc6-dbg), memcheck, memcheck-client and instructions
#      skip saying why, the rest pass, and the board is as before.
#   8. The same board: every test but boot passes, the web tests' own
#      lighttpd on the board's configuration (its server.bind among it),
#      and the board is as before.
# After each, every package's state and version, the checksums of the web
# server's, the other program's and the video service's files and of
# root's home, the files of /tmp and of the command's and autopkgtest's
# places, the running programs and the lighttpd process are as the board
# and its users left them; a stream of requests to the other CGI and the
# page runs through all of it, and every one is answered. The board's
# processes end with the namespace, pass or fail. Each scenario's states
# before and after, and the run's output, are kept in out/board-in-use/.
#
# Usage: tests/system/board-in-use.sh [--packages DIR]   (as root)
#   --packages DIR  the native .deb files (default out/packages/native,
#                   built when they are not there)
# BREVIX_BOARD_COMMAND names the board command to drive (default this
# tree's scripts/test-board).
set -euo pipefail
say_prefix=board-in-use
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"

start_system_test "a root, its mounts and a network namespace" "$@"
if [ -z "${BREVIX_BOARD_IN_USE_NAMESPACE:-}" ]; then
  scripts/deps.sh board-in-use
  arch=$(dpkg --print-architecture)
  if [ -z "$packages" ]; then
    packages=$top/out/packages/native
    package_file "$packages" brevix-tests "$arch" >/dev/null 2>&1 ||
      BREVIX_PACKAGE_ARCHS=native scripts/build-packages.sh "$top/out/packages"
  fi
  root=$(tests/system/board-in-use-root.sh)
  exec env BREVIX_BOARD_IN_USE_NAMESPACE=1 BREVIX_BOARD_ROOT="$root" \
    "$top/tests/system/namespace.sh" --pid --net "$0" --packages "$packages"
fi
# This PID namespace's own /proc, where the board's pids are what they are.
mount -t proc proc /proc
board_command=${BREVIX_BOARD_COMMAND:-$top/scripts/test-board}
arch=$(dpkg --print-architecture)
lower=$BREVIX_BOARD_ROOT
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-board-in-use.XXXXXX")
r=$work/root
kept=$top/out/board-in-use
rm -rf "$kept" && mkdir -p "$kept"
finish() {
  local status=$?
  [ -z "${stream_pid:-}" ] || kill "$stream_pid" 2>/dev/null || true
  [ -z "${run_pid:-}" ] || kill -KILL -- "-$run_pid" 2>/dev/null || true
  [ -z "${killed_tmp:-}" ] || rm -rf "$killed_tmp"
  # The namespace's end stops the board's processes; its mounts go with it.
  umount_below "$r"
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
# What the board's servers logged, when a step fails.
failure_report() {
  echo "$say_prefix: what the board logged:"
  show_logs "$r"
  [ ! -s "${out:-}" ] || { echo "--- the board command's last lines:"; tail -n 30 "$out"; }
}

mount_root_overlay "$lower" "$work"
mount_root_dev "$r"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
mkdir -p "$r/run/sshd"
ssh-keygen -q -t ed25519 -N '' -f "$work/id" -C board-in-use
install -m 600 "$work/id.pub" "$r/root/.ssh/authorized_keys"

# The board as its integrator runs it.
chroot "$r" /usr/sbin/sshd -E /var/log/sshd.log
chroot "$r" /etc/init.d/lighttpd start >/dev/null
chroot "$r" setsid /usr/sbin/camera-video-service </dev/null >/dev/null 2>&1 &
wait_for 30 "the board's SSH server" bash -c 'exec 3<>/dev/tcp/127.0.0.1/22'
wait_for 30 "the board's lighttpd" curl -sf --max-time 5 -o /dev/null http://127.0.0.1/own-page.html
timeout 30 ssh-keyscan -t ed25519 127.0.0.1 >"$work/known_hosts" 2>/dev/null && [ -s "$work/known_hosts" ] ||
  fail "no host key from the board"
lighttpd_pid=$(cat "$r/run/lighttpd.pid")

# on_board COMMAND: COMMAND in another SSH session of root's on the board,
# as an administrator or unattended-upgrades runs it.
on_board() {
  timeout 300 ssh -q -o BatchMode=yes -o "UserKnownHostsFile=$work/known_hosts" -i "$work/id" root@127.0.0.1 "$1"
}
# as_user COMMAND: COMMAND as the board's local user, tech.
as_user() { chroot "$r" runuser -u tech -- sh -c "$1"; }

# snapshot FILE: the board's packages (state and version); the checksums of
# the web server's, the other program's and the video service's files and
# of root's home, the link targets among them; each entry of /tmp (two
# levels) with its owner; the places of the board command and of
# autopkgtest's own files; the programs that run.
snapshot() {
  {
    chroot "$r" dpkg-query -W -f '${Package}:${Architecture} ${db:Status-Abbrev} ${Version}\n' |
      awk '{ print "package", $1, $2, $3 }' | sort
    local path
    for path in etc/lighttpd var/www usr/lib/cgi-bin etc/rsyslog.conf etc/camera root; do
      [ -e "$r/$path" ] || echo "missing $path"
    done
    (cd "$r" && find etc/lighttpd var/www usr/lib/cgi-bin etc/rsyslog.conf etc/camera root -type f -print0 2>/dev/null |
       sort -z | xargs -0 sha256sum | sed 's/^/file /') || true
    (cd "$r" && find etc/lighttpd -type l -printf 'link %p -> %l\n' | sort)
    chroot "$r" find /tmp -mindepth 1 -maxdepth 2 -printf 'temporary %u %p\n' | sort
    (cd "$r" && ls -d var/lib/brevix-test-board sbin/autopkgtest-reboot var/cache/autopkgtest-tmpdir.tar \
       home/autopkgtest-tmpdir.tar run/autopkgtest* 2>/dev/null | sed 's/^/made by a run: /') || true
    local program
    for program in lighttpd dbus-daemon rsyslogd apache2 video_service_sim; do
      echo "program $program: $(grep -lx "$program" /proc/[0-9]*/comm 2>/dev/null | wc -l) running"
    done
  } >"$1"
}
# expect_board WHEN CHANGE...: fails, with the differences, unless the board
# is as the snapshot of $work/before but for exactly the CHANGE lines (each
# "< LINE" gone, "> LINE" come) and the same lighttpd process serves.
expect_board() {
  local when=$1
  shift
  snapshot "$work/after"
  diff "$work/before" "$work/after" | grep '^[<>]' | sort >"$work/changes" || true
  printf '%s\n' "$@" | grep . | sort >"$work/expected" || true
  if ! cmp -s "$work/changes" "$work/expected"; then
    echo "--- the board's changes (<: gone, >: come), against what others did (expected):" >&2
    diff "$work/expected" "$work/changes" | grep '^[<>]' | sed 's/^</  expected, not there:/; s/^>/  not expected:/' >&2 || true
    fail "$when: the board is not as the board and its users left it"
  fi
  [ "$(cat "$r/run/lighttpd.pid" 2>/dev/null)" = "$lighttpd_pid" ] && [ -d "/proc/$lighttpd_pid" ] ||
    fail "$when: the board's lighttpd ($lighttpd_pid) is no longer the one that serves (its pid file: $(cat "$r/run/lighttpd.pid" 2>&1))"
  say "ok: $when: packages ($(grep -c '^package' "$work/after")), files ($(grep -c '^file' "$work/after")), /tmp, programs as the board and its users left them$([ $# -eq 0 ] || echo " but for the $# changes expected"), the same lighttpd ($lighttpd_pid)"
}
# keep_scenario NAME: its states before and after and the run's output, for
# a person: out/board-in-use/NAME.*.
keep_scenario() {
  cp "$work/before" "$kept/$1.before"
  cp "$work/after" "$kept/$1.after"
  [ ! -f "$out" ] || cp "$out" "$kept/$1.out"
}

# start_run NAME ARG...: the board command in the background, its output in
# $work/NAME.out (out); sets run_pid. run NAME ARG...: the same, waited for
# (1800 s at most); sets run_status.
board=(127.0.0.1 --key "$work/id" --packages "$packages")
start_run() {
  out=$work/$1.out
  shift
  "$board_command" "${board[@]}" "$@" >"$out" 2>&1 &
  run_pid=$!
}
run() {
  out=$work/$1.out
  shift
  run_status=0
  timeout 1800 "$board_command" "${board[@]}" "$@" >"$out" 2>&1 || run_status=$?
}
# wait_run SECONDS: waits for the run in the background; sets run_status.
wait_run() {
  timeout "$1" tail --pid="$run_pid" -f /dev/null || fail "the run did not end within $1 s"
  run_status=0
  wait "$run_pid" || run_status=$?
  run_pid=""
}
# wait_for_tests: until the run's autopkgtest has begun a test (its log in
# the folder that the run names, else in its tree's out/test-board/BOARD/).
wait_for_tests() {
  wait_for 900 "the run's first test" bash -c '
    logs=$(sed -n "s/^test-board: logs: //p" "$1")
    grep -q ": test [a-z0-9-]*: \[" "${logs:-$2}/autopkgtest.log"' _ "$out" \
    "$(dirname "$board_command")/../out/test-board/127.0.0.1"
}
# signal_tree SIGNAL PID: SIGNAL to PID's processes below it (a stop first
# reaches the parent, so that no child starts unseen).
signal_tree() {
  local child
  kill "-$1" "$2" 2>/dev/null || return 0
  for child in $(cat /proc/"$2"/task/*/children 2>/dev/null); do signal_tree "$1" "$child"; done
}
# others_act COMMAND: COMMAND while the run's autopkgtest is held still
# (stopped, then continued): autopkgtest's own apt does not wait for dpkg's
# lock, and a clash there would fail a test for no fault of the command.
# A command of autopkgtest's already on the board ends first (COMMAND's apt
# waits for the lock).
others_act() {
  local pid
  for pid in $(cat /proc/"$run_pid"/task/*/children); do signal_tree STOP "$pid"; done
  sleep 1
  on_board "$1" >"$work/others.out" 2>&1 || { cat "$work/others.out" >&2; fail "the others' command: $1"; }
  for pid in $(cat /proc/"$run_pid"/task/*/children); do signal_tree CONT "$pid"; done
}
last_line() { tail -n 1 "$out"; }
# expect_last WHEN TEXT: the run's last line holds TEXT.
expect_last() {
  last_line | grep -qF -- "$2" || { tail -n 20 "$out" >&2; fail "$1: the last line does not say: $2"; }
}
expect_status() {
  [ "$run_status" = "$2" ] || { tail -n 30 "$out" >&2; fail "$1: exit status $run_status, not $2"; }
}
version_of() { chroot "$r" dpkg-query -W -f '${Version}' "$1"; }
# package_line NAME: the package's line of a snapshot, as it is now.
package_line() {
  chroot "$r" dpkg-query -W -f '${Package}:${Architecture} ${db:Status-Abbrev} ${Version}\n' "$1" |
    awk '{ print "package", $1, $2, $3 }'
}

# A stream of requests to the other program's CGI and to the page, each
# answer compared, until the stop file or 1800 s; counts in work/stream.
curl -sf --max-time 5 http://127.0.0.1/cgi-bin/other-app >"$work/other-app.expected"
curl -sf --max-time 5 http://127.0.0.1/own-page.html >"$work/own-page.html.expected"
stream() {
  local n=0 bad=0 deadline=$((SECONDS + 1800)) path
  while [ ! -e "$work/stream.stop" ] && [ "$SECONDS" -lt "$deadline" ]; do
    for path in cgi-bin/other-app own-page.html; do
      n=$((n + 1))
      curl -sf --max-time 3 "http://127.0.0.1/$path" >"$work/stream.body" 2>/dev/null &&
        cmp -s "$work/stream.body" "$work/${path##*/}.expected" ||
        { bad=$((bad + 1)); echo "$(date -u +%T) $path" >>"$work/stream.bad"; }
    done
    echo "$n $bad" >"$work/stream"
    sleep 0.5
  done
}
stream &
stream_pid=$!

# 1. A whole run while others use the board.
snapshot "$work/before"
curl_before=$(version_of curl)
started=$SECONDS
start_run whole-run --known-hosts "$work/known_hosts"
wait_for_tests
others_act 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=120 hello'
others_act 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=120 --only-upgrade curl'
as_user 'mkdir "/tmp/autopkgtest *" /tmp/autopkgtest.other && echo mine >/tmp/autopkgtest.other/keep'
wait_run 1800
curl_after=$(version_of curl)
[ "$curl_after" != "$curl_before" ] || fail "the administrator's upgrade of curl did not happen"
expect_board "after the whole run" \
  "> package hello:$arch ii $(dpkg-deb -f "$(ls "$r"/var/local/board-repo/hello_*.deb)" Version)" \
  "< package curl:$arch ii $curl_before" "> package curl:$arch ii $curl_after" \
  "> temporary tech /tmp/autopkgtest *" "> temporary tech /tmp/autopkgtest.other" \
  "> temporary tech /tmp/autopkgtest.other/keep"
keep_scenario whole-run
expect_status "the whole run" 0
expect_last "the whole run" ": nothing changed by the run"
expect_last "the whole run" "; changed meanwhile by others: curl ($curl_before -> $curl_after); hello (installed)"
say "ok: the whole run passed in $((SECONDS - started)) s; its last line: $(last_line)"
read -r requests bad <"$work/stream"
[ "$bad" = 0 ] && [ "$requests" -gt 0 ] ||
  { cat "$work/stream.bad" >&2 2>/dev/null || true
    fail "the other CGI and the page: $bad of $requests requests without their answer during the run"; }
say "ok: the other CGI and the page answered all $requests requests during the run"

# 2. Another host key than the board's.
snapshot "$work/before"
ssh-keygen -q -t ed25519 -N '' -f "$work/other_host_key"
echo "127.0.0.1 $(cut -d' ' -f1,2 "$work/other_host_key.pub")" >"$work/other_known_hosts"
run other-host-key --known-hosts "$work/other_known_hosts"
[ "$run_status" != 0 ] && grep -qi 'host key' "$out" ||
  { cat "$out" >&2; fail "another host key: exit status $run_status, and no word of the host key"; }
! grep -q 'autopkgtest took' "$out" || fail "another host key: the tests ran"
expect_board "refused for its host key"
say "ok: another host key: refused (exit status $run_status): $(grep -i 'FAILED.*host key' "$out" | head -n 1)"
# No key known: refused, and the steps that the message gives work as given.
: >"$work/new_known_hosts"
run no-host-key --known-hosts "$work/new_known_hosts"
add=$(sed -n 's/^test-board: FAILED: no host key of .*, then add it: //p' "$out")
[ "$run_status" != 0 ] && [ -n "$add" ] && grep -qF "ssh-keyscan -t ed25519 -p 22 127.0.0.1 | ssh-keygen -lf -" "$out" ||
  { cat "$out" >&2; fail "no host key known: exit status $run_status, and not the steps to add it"; }
[ "$add" = "ssh-keyscan -t ed25519 -p 22 127.0.0.1 >>$work/new_known_hosts" ] ||
  fail "no host key known: the step to add it does not name the --known-hosts file: $add"
eval "timeout 30 $add" 2>/dev/null
cmp -s "$work/new_known_hosts" "$work/known_hosts" || fail "no host key known: '$add' did not add the board's ed25519 key"
expect_board "refused for no host key"
say "ok: no host key known: refused, and its step adds the board's key: $add"

# 3. TERM during the tests; 4. INT, to the process group of a run that a
# script started in the background (so with INT ignored).
for sig in TERM INT; do
  snapshot "$work/before"
  if [ "$sig" = TERM ]; then
    start_run interrupted-by-TERM --known-hosts "$work/known_hosts"
  else
    out=$work/interrupted-by-INT.out
    setsid "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$out" 2>&1 &
    run_pid=$!
    wait_for 30 "the background run's start" test -e "/proc/$run_pid"
    # The start of the script's background job, as bash makes it.
    ignored=$(awk '/^SigIgn:/ { print $2 }' "/proc/$run_pid/status")
    (( 0x$ignored & 2 )) || fail "the background run did not start with INT ignored (SigIgn $ignored)"
  fi
  started=$SECONDS
  wait_for_tests
  if [ "$sig" = TERM ]; then kill -TERM "$run_pid"; else kill -INT -- "-$run_pid"; fi
  wait_run 600
  expect_board "after the run interrupted by $sig"
  keep_scenario "interrupted-by-$sig"
  expect_status "the run interrupted by $sig" $((128 + $(kill -l "$sig")))
  expect_last "the run interrupted by $sig" "interrupted by $sig; left on 127.0.0.1: nothing changed by the run"
  say "ok: $sig during the tests: exit status $run_status after $((SECONDS - started)) s; its last line: $(last_line)"
done

# 5. A run killed during its tests; the administrator installs what needs
# the binutils that it installed; the next run.
snapshot "$work/before"
out=$work/killed.out
# What the killed run and its autopkgtest leave on this host (their work
# folders, autopkgtest's control socket and FIFO) goes with a TMPDIR of the
# test's own: short, so that the board command puts autopkgtest's folder
# there too (it has room for the socket's path).
killed_tmp=$(mktemp -d /tmp/b.XXXXXX)
TMPDIR=$killed_tmp setsid "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$out" 2>&1 &
run_pid=$!
wait_for_tests
kill -KILL -- "-$run_pid"
wait "$run_pid" 2>/dev/null || true
run_pid=""
rm -rf "$killed_tmp"
killed_tmp=""
[ -f "$r/var/lib/brevix-test-board/journal.json" ] || fail "the killed run left no journal on the board"
[ "$(chroot "$r" dpkg-query -W -f '${db:Status-Abbrev}' binutils 2>/dev/null)" = "ii " ] ||
  fail "the killed run's binutils is not on the board: nothing to take away"
cp "$r/var/lib/brevix-test-board/journal.json" "$kept/killed.journal.json"
on_board 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q camera-debug-tools' >/dev/null
started=$SECONDS
run after-killed --known-hosts "$work/known_hosts"
# What stays: camera-debug-tools, and of the killed run's packages those
# that it needs (binutils among them), each named by the run.
mapfile -t stayed < <(snapshot "$work/now" && diff "$work/before" "$work/now" | sed -n 's/^> package \([^:]*\):.*/\1/p')
changes=()
for name in "${stayed[@]}"; do
  [ "$name" = camera-debug-tools ] ||
    grep -q "\"$name\"" "$kept/killed.journal.json" || fail "after a killed run: $name stayed, and the killed run did not install it"
  [ "$name" = camera-debug-tools ] || grep -q "^test-board: left: \(.*, \)*$name\(, .*\)*: camera-debug-tools, not the run's, depends on them" "$out" ||
    { cat "$out" >&2; fail "after a killed run: $name stayed, and the run does not say why"; }
  changes+=("> $(package_line "$name")")
done
printf '%s\n' "${stayed[@]}" | grep -qx binutils || fail "after a killed run: binutils did not stay for camera-debug-tools"
expect_board "after a killed run, the administrator's install and the next run" "${changes[@]}"
keep_scenario after-killed
expect_status "the run after a killed one" 0
grep -q 'ended before its clean-up: undoing what its journal records' "$out" ||
  { cat "$out" >&2; fail "the run after a killed one did not undo that one's journal"; }
grep -q 'changed since by others: camera-debug-tools (installed)' "$out" ||
  { cat "$out" >&2; fail "the run after a killed one does not name the administrator's install"; }
expect_last "the run after a killed one" ": nothing changed by the run"
say "ok: after a killed run: $(grep 'the earlier run:' "$out" | cut -c1-300)...; its last line: $(last_line)"

# 6. Without its own video service, with rsyslog installed again, and
# libdbus-1-3 below the version that dbus needs (the simulator's system bus,
# a package under test): refused, then --accept-changes.
chroot "$r" dpkg --purge camera-video-service >/dev/null
chroot "$r" env DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold \
  "/var/local/board-repo/$(basename "$(ls "$r"/var/local/board-repo/rsyslog_*.deb)")" >/dev/null
lib=$(ls "$r"/var/local/board-repo/libdbus-1-3_*.deb)
dpkg-deb -R "$lib" "$work/libdbus"
sed -i 's/^Version: .*/&~integrator1/' "$work/libdbus/DEBIAN/control"
dpkg-deb -b "$work/libdbus" "$r/tmp/libdbus-older.deb" >/dev/null
chroot "$r" dpkg -i /tmp/libdbus-older.deb >/dev/null
rm -f "$r/tmp/libdbus-older.deb"
snapshot "$work/before"
run upgrade-refused --known-hosts "$work/known_hosts"
[ "$run_status" != 0 ] && grep -q 'would: changes libdbus-1-3 from' "$out" && grep -q -- '--accept-changes' "$out" ||
  { cat "$out" >&2; fail "an upgrade that the packages under test need: exit status $run_status, and not refused naming it and --accept-changes"; }
! grep -q 'autopkgtest took' "$out" || fail "an upgrade that the install needs: the tests ran"
expect_board "refused for an upgrade"
keep_scenario upgrade-refused
say "ok: an upgrade that the packages under test need: refused (exit status $run_status): $(grep 'would:' "$out" | head -n 1)"
lib_version=$(dpkg-deb -f "$lib" Version)
run upgrade-accepted --known-hosts "$work/known_hosts" --accept-changes
expect_board "--accept-changes" "< package libdbus-1-3:$arch ii $lib_version~integrator1" \
  "> package libdbus-1-3:$arch ii $lib_version"
keep_scenario upgrade-accepted
expect_status "--accept-changes" 0
expect_last "--accept-changes" ": 1 change by the run: libdbus-1-3:$arch: ii $lib_version~integrator1 -> ii $lib_version"
say "ok: --accept-changes: passed, and the last line names the upgrade: $(last_line)"
chroot "$r" dpkg --purge libdbus-1-3 >/dev/null

# 7. Security updates pending: libc6-dbg only above the installed libc6.
echo 'deb [trusted=yes] file:/var/local/board-security ./' >"$r/etc/apt/sources.list.d/security.list"
chroot "$r" apt-get update -q >/dev/null
snapshot "$work/before"
run security-pending --known-hosts "$work/known_hosts"
expect_board "with security updates pending"
keep_scenario security-pending
expect_status "with security updates pending" 0
libc=$(version_of libc6)
for test in memcheck memcheck-client instructions; do
  grep -qF "test-board:   $test: skipped: needs valgrind and libc6-dbg, whose install changes libc6 from $libc to $libc+security1" "$out" ||
    { cat "$out" >&2; fail "with security updates pending: $test does not skip saying why"; }
done
passed=$(awk '$1 == "test-board:" && $3 == "PASS" { print $2 }' "$out" | paste -sd' ')
# Every other test passes but boot (no --reboot).
expected=$(sed -n 's/^Tests: *//p' debian/tests/control | tr ' ,' '\n\n' |
  grep -vxE 'memcheck|memcheck-client|instructions|boot|' | paste -sd' ')
[ "$passed" = "$expected" ] ||
  fail "with security updates pending: passed '$passed', not $expected"
expect_last "with security updates pending" ": nothing changed by the run"
say "ok: with security updates pending: $passed passed, the tests that need libc6-dbg skipped: $(grep -m1 'skipped: needs valgrind and libc6-dbg' "$out")"
rm -f "$r/etc/apt/sources.list.d/security.list"
chroot "$r" apt-get update -q >/dev/null

# 8. Every test but boot: the web tests' own lighttpd on the board's
# configuration, the integrator's server.bind in it.
snapshot "$work/before"
started=$SECONDS
run every-test --known-hosts "$work/known_hosts"
expect_board "without a video service of its own"
keep_scenario every-test
expect_status "without a video service of its own" 0
skipped=$(awk '$1 == "test-board:" && $3 == "SKIP" { print $2 }' "$out" | paste -sd' ')
[ "$skipped" = boot ] || fail "without a video service of its own: skipped '$skipped', not boot alone"
expect_last "without a video service of its own" ": nothing changed by the run"
say "ok: without a video service of its own: every test but boot passed in $((SECONDS - started)) s; its last line: $(last_line)"

touch "$work/stream.stop"
wait "$stream_pid" || true
stream_pid=""
read -r requests bad <"$work/stream"
[ "$bad" = 0 ] || { cat "$work/stream.bad" >&2; fail "the other CGI and the page: $bad of $requests requests without their answer"; }
say "every check passed: the other CGI and the page answered all $requests requests"
