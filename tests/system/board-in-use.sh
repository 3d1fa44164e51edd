#!/usr/bin/env bash
# The board command (scripts/test-board.sh) on a board in real use, driven
# over SSH as any board is: the native root of
# tests/system/board-in-use-root.sh (its own video service, lighttpd serving
# another program's CGI and a page beside Debian's 10-cgi with the
# integrator's server.bind, rsyslog removed with its changed configuration
# kept, curl below its candidate; offline, apt on a local repository) on an
# overlay, running sshd, lighttpd and its video service without an init, in
# a PID and network namespace of the test's own (only its loopback: the
# board's address is 127.0.0.1 there).
#   1. A whole run: exit 0 with only the skips that the command documents
#      for such a board; afterwards every package's state and version, the
#      web server's files, the other CGI and the page (checksums) and the
#      video service's configuration are as before, the same lighttpd
#      process serves, and the other CGI and the page answered every
#      request of a stream that ran through the run; the last line says
#      that nothing changed.
#   2. A known_hosts file with another host key than the board's: the
#      command is refused before anything is installed, saying why.
#   3. A run stopped with TERM during the tests: it ends saying that it was
#      interrupted, and the board is again as before.
#   4. A run killed (KILL) during the tests, autopkgtest with it: the next
#      run takes away what that one added first, passes, and leaves the
#      board as before.
#   5. A package that the install would upgrade (a library below the
#      version that a dependency needs): refused before anything changes,
#      naming the upgrade and --accept-changes; with --accept-changes the
#      run passes, and its last line names the upgrade, the one change.
#   6. The board without its own video service and with rsyslog installed
#      again: every test but boot runs, the web tests' own lighttpd on the
#      board's configuration (its server.bind among it), and the board is
#      left as before.
# The board's processes end with the namespace, pass or fail. The states
# before and after the whole run, and its output, are kept in
# out/board-in-use/.
#
# Usage: tests/system/board-in-use.sh [--packages DIR]   (as root)
#   --packages DIR  the native .deb files (default out/packages/native,
#                   built when they are not there)
# BREVIX_BOARD_COMMAND names the board command to drive (default this
# tree's scripts/test-board.sh).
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
board_command=${BREVIX_BOARD_COMMAND:-$top/scripts/test-board.sh}
lower=$BREVIX_BOARD_ROOT
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-board-in-use.XXXXXX")
r=$work/root
finish() {
  local status=$?
  [ -z "${stream_pid:-}" ] || kill "$stream_pid" 2>/dev/null || true
  # The namespace's end stops the board's processes; its mounts go with it.
  for m in $(awk -v r="$r" 'index($2, r) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
# What the board's servers logged, when a step fails.
failure_report() {
  echo "$say_prefix: what the board logged:"
  show_logs "$r"
  [ ! -s "$work/run.out" ] || { echo "--- the board command's last lines:"; tail -n 30 "$work/run.out"; }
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

# snapshot FILE: the board's packages (state and version), the checksums of
# the web server's, the other program's and the video service's files, the
# link targets among them, and the runs' files in its /tmp.
snapshot() {
  {
    chroot "$r" dpkg-query -W -f '${Package}:${Architecture} ${db:Status-Abbrev} ${Version}\n' |
      awk '{ print "package", $1, $2, $3 }' | sort
    local path
    for path in etc/lighttpd var/www usr/lib/cgi-bin etc/rsyslog.conf etc/camera; do
      [ -e "$r/$path" ] || echo "missing $path"
    done
    (cd "$r" && find etc/lighttpd var/www usr/lib/cgi-bin etc/rsyslog.conf etc/camera -type f -print0 2>/dev/null |
       sort -z | xargs -0 sha256sum | sed 's/^/file /') || true
    (cd "$r" && find etc/lighttpd -type l -printf 'link %p -> %l\n' | sort)
    [ ! -e "$r/var/lib/brevix-test-board" ] || echo "record of the board command: present"
    (cd "$r" && ls -d tmp/autopkgtest* tmp/brevix-board.* 2>/dev/null | sed 's/^/temporary /') || true
  } >"$1"
}
# same_as_before WHEN: fails, with the differences, unless the board is as
# the first snapshot found it and the same lighttpd process serves.
same_as_before() {
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" >"$work/diff" ||
    { cat "$work/diff" >&2; fail "$1: the board is not as before"; }
  [ "$(cat "$r/run/lighttpd.pid" 2>/dev/null)" = "$lighttpd_pid" ] && [ -d "/proc/$lighttpd_pid" ] ||
    fail "$1: the board's lighttpd ($lighttpd_pid) is no longer the one that serves (its pid file: $(cat "$r/run/lighttpd.pid" 2>&1); running: $(pgrep -d' ' -x lighttpd || echo none))"
  say "ok: $1: packages, states and versions ($(grep -c '^package' "$work/after")), files ($(grep -c '^file' "$work/after")) as before, the same lighttpd ($lighttpd_pid)"
}
snapshot "$work/before"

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

board=(127.0.0.1 --key "$work/id" --packages "$packages")

# 1. A whole run.
started=$SECONDS
status=0
timeout 1800 "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 || status=$?
cp "$work/run.out" "$work/whole-run.out"
sed 's/^/  /' "$work/run.out"
if [ "$status" != 0 ]; then
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" >&2 || true
  fail "the whole run: exit status $status after $((SECONDS - started)) s (the board against before: above)"
fi
say "ok: the whole run passed in $((SECONDS - started)) s; its last line: $(tail -n 1 "$work/run.out")"
tail -n 1 "$work/run.out" | grep -q ': nothing changed' ||
  fail "the whole run's last line does not say that nothing changed"
same_as_before "after the whole run"
# The comparison, for a person: out/board-in-use/.
mkdir -p "$top/out/board-in-use"
cp "$work/before" "$top/out/board-in-use/before"
cp "$work/after" "$top/out/board-in-use/after-the-whole-run"
cp "$work/whole-run.out" "$top/out/board-in-use/whole-run.out"
read -r requests bad <"$work/stream"
[ "$bad" = 0 ] && [ "$requests" -gt 0 ] ||
  { cat "$work/stream.bad" >&2 2>/dev/null || true
    fail "the other CGI and the page: $bad of $requests requests without their answer during the run"; }
say "ok: the other CGI and the page answered all $requests requests during the run"

# 2. Another host key than the board's.
ssh-keygen -q -t ed25519 -N '' -f "$work/other_host_key"
echo "127.0.0.1 $(cut -d' ' -f1,2 "$work/other_host_key.pub")" >"$work/other_known_hosts"
status=0
timeout 120 "$board_command" "${board[@]}" --known-hosts "$work/other_known_hosts" >"$work/run.out" 2>&1 || status=$?
[ "$status" != 0 ] && grep -qi 'host key' "$work/run.out" ||
  { cat "$work/run.out" >&2; fail "another host key: exit status $status, and no word of the host key"; }
! grep -q 'autopkgtest took' "$work/run.out" || fail "another host key: the tests ran"
say "ok: another host key: refused (exit status $status): $(grep -i 'FAILED.*host key' "$work/run.out" | head -n 1)"
same_as_before "refused for its host key"

# 3. TERM during the tests.
started=$SECONDS
"$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 &
run_pid=$!
wait_for 900 "the interrupted run's first test" \
  grep -q ': test [a-z0-9-]*: \[' "$top/out/test-board/127.0.0.1/autopkgtest.log"
sleep 5
kill -TERM "$run_pid"
status=0
timeout 600 tail --pid="$run_pid" -f /dev/null || fail "the interrupted run did not end within 600 s of TERM"
wait "$run_pid" || status=$?
[ "$status" != 0 ] || fail "the interrupted run: exit status 0"
tail -n 1 "$work/run.out" | grep -qi 'interrupted' ||
  { tail -n 20 "$work/run.out" >&2; fail "the interrupted run's last line does not say so"; }
say "ok: TERM during the tests: exit status $status after $((SECONDS - started)) s; its last line: $(tail -n 1 "$work/run.out")"
same_as_before "after the interrupted run"

# 4. A run killed after its install, autopkgtest with it: the next run
# takes away what the killed one added before it looks at the board.
setsid "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 &
run_pid=$!
wait_for 900 "the killed run's first test" \
  grep -q ': test [a-z0-9-]*: \[' "$top/out/test-board/127.0.0.1/autopkgtest.log"
kill -KILL -- "-$run_pid"
wait "$run_pid" 2>/dev/null || true
[ -f "$r/var/lib/brevix-test-board/before" ] || fail "the killed run left no record on the board"
[ "$(chroot "$r" dpkg-query -W -f '${db:Status-Abbrev}' brevix-tests 2>/dev/null)" = "ii " ] ||
  fail "the killed run's packages are not on the board: nothing to take away"
started=$SECONDS
status=0
timeout 1800 "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 || status=$?
[ "$status" = 0 ] || { tail -n 30 "$work/run.out" >&2; fail "the run after a killed one: exit status $status"; }
grep -q 'ended before its clean-up' "$work/run.out" ||
  { cat "$work/run.out" >&2; fail "the run after a killed one did not take away what that one added"; }
tail -n 1 "$work/run.out" | grep -q ': nothing changed' ||
  fail "the run after a killed one: its last line does not say that nothing changed"
say "ok: after a killed run: $(grep 'ended before its clean-up' "$work/run.out" | head -n 1); its last line: $(tail -n 1 "$work/run.out")"
same_as_before "after a killed run and the next"

# 5. A dependency of a dependency installed below the version that the
# install needs (libdbus-1-3, which dbus wants at its own version): the
# command refuses before it changes anything, names the upgrade and the flag
# that accepts it. The board gets that package for this step alone.
lib=$(ls "$r"/var/local/board-repo/libdbus-1-3_*.deb)
dpkg-deb -R "$lib" "$work/libdbus"
sed -i 's/^Version: .*/&~integrator1/' "$work/libdbus/DEBIAN/control"
dpkg-deb -b "$work/libdbus" "$r/tmp/libdbus-older.deb" >/dev/null
chroot "$r" dpkg -i /tmp/libdbus-older.deb >/dev/null
rm -f "$r/tmp/libdbus-older.deb"
snapshot "$work/before"
status=0
timeout 300 "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 || status=$?
[ "$status" != 0 ] && grep -q 'would: changes libdbus-1-3' "$work/run.out" && grep -q -- '--accept-changes' "$work/run.out" ||
  { cat "$work/run.out" >&2; fail "an upgrade that the install needs: exit status $status, and not refused naming it and --accept-changes"; }
! grep -q 'autopkgtest took' "$work/run.out" || fail "an upgrade that the install needs: the tests ran"
say "ok: an upgrade that the install needs: refused (exit status $status): $(grep 'would:' "$work/run.out" | head -n 1)"
same_as_before "refused for an upgrade"
# With --accept-changes: the run goes on, and its last line names the
# upgrade, the one change that stays.
status=0
timeout 1800 "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" --accept-changes \
  >"$work/run.out" 2>&1 || status=$?
[ "$status" = 0 ] || { tail -n 30 "$work/run.out" >&2; fail "--accept-changes: exit status $status"; }
lib_version=$(dpkg-deb -f "$lib" Version)
expected="1 change by the run: libdbus-1-3:$(dpkg-deb -f "$lib" Architecture): ii $lib_version~integrator1 -> ii $lib_version"
tail -n 1 "$work/run.out" | grep -qF ": $expected" ||
  fail "--accept-changes: the last line, $(tail -n 1 "$work/run.out"), does not say: $expected"
snapshot "$work/after"
changed=$(diff "$work/before" "$work/after" | grep '^[<>]' || true)
[ "$(echo "$changed" | wc -l)" = 2 ] && echo "$changed" | grep -q '^> package libdbus-1-3:' ||
  { diff -u "$work/before" "$work/after" >&2 || true; fail "--accept-changes: more changed on the board than the upgrade"; }
say "ok: --accept-changes: passed, and the last line names the upgrade: $(tail -n 1 "$work/run.out")"
chroot "$r" dpkg --purge libdbus-1-3 >/dev/null

# 6. The same board without a video service of its own and with rsyslog
# installed again (its changed configuration kept): the simulator is
# installed, and the tests that serve the CGI run their own lighttpd on the
# board's configuration, the integrator's server.bind in it.
chroot "$r" dpkg --purge camera-video-service >/dev/null
chroot "$r" env DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold \
  "/var/local/board-repo/$(basename "$(ls "$r"/var/local/board-repo/rsyslog_*.deb)")" >/dev/null
snapshot "$work/before"
started=$SECONDS
status=0
timeout 1800 "$board_command" "${board[@]}" --known-hosts "$work/known_hosts" >"$work/run.out" 2>&1 || status=$?
[ "$status" = 0 ] || { grep -v '^test-board:   ' "$work/run.out" | tail -n 30 >&2; fail "without a video service of its own: exit status $status"; }
skipped=$(awk '$1 == "test-board:" && $3 == "SKIP" { print $2 }' "$work/run.out" | paste -sd' ')
[ "$skipped" = boot ] || fail "without a video service of its own: skipped '$skipped', not boot alone"
say "ok: without a video service of its own: every test but boot passed in $((SECONDS - started)) s; its last line: $(tail -n 1 "$work/run.out")"
tail -n 1 "$work/run.out" | grep -q ': nothing changed' ||
  fail "without a video service of its own: the last line does not say that nothing changed"
same_as_before "without a video service of its own"

touch "$work/stream.stop"
wait "$stream_pid" || true
stream_pid=""
read -r requests bad <"$work/stream"
[ "$bad" = 0 ] || { cat "$work/stream.bad" >&2; fail "the other CGI and the page: $bad of $requests requests without their answer"; }
say "every check passed: the other CGI and the page answered all $requests requests"
