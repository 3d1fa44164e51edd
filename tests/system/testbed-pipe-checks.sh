#!/usr/bin/env bash
# The DEP-8 testbed's checks that read a program's output (debian/tests/
# testbed.sh: the board's own video service, lighttpd's port) end for their
# own reason under set -euo pipefail, however the program and its reader
# interleave: here each program writes its answer first and the rest a
# moment later, after a reader that stops at the answer would have gone (a
# busy board's order), so that a reader that leaves early makes the program
# die of SIGPIPE. The test must still skip for the board's own video
# service (77, saying why), and the port must still be the configuration's.
# Usage: tests/system/testbed-pipe-checks.sh
set -euo pipefail
say_prefix=testbed-pipe-checks
. "$(dirname "$0")/lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# The programs: the answer, then more than a pipe holds, later.
mkdir -p "$scratch/bin" "$scratch/debian/tests"
for program in dpkg-query lighttpd; do
  case $program in
    dpkg-query) first='ii  camera-video-service velquor-video-service' ;;
    lighttpd) first='server.port = 8081' ;;
  esac
  cat >"$scratch/bin/$program" <<PROGRAM
#!/bin/sh
echo '$first'
sleep 0.3
head -c 200000 /dev/zero | tr '\\\\0' '#'
echo
PROGRAM
  chmod +x "$scratch/bin/$program"
done
# A test beside a copy of testbed.sh finds the tree's lib.sh as in the
# installed tests.
cp "$top/debian/tests/testbed.sh" "$scratch/debian/tests/"
ln -s "$top/tests" "$scratch/tests"
cat >"$scratch/debian/tests/checks" <<'TEST'
#!/bin/bash
set -euo pipefail
. "$(dirname "$0")/testbed.sh"
case $1 in
  port) lighttpd_port ;;
  simulator) need_simulator; echo "need_simulator returned" ;;
esac
TEST
chmod +x "$scratch/debian/tests/checks"
check() { PATH=$scratch/bin:$PATH "$scratch/debian/tests/checks" "$1" 2>&1; }

status=0
out=$(check simulator) || status=$?
[ "$status" = 77 ] && grep -qF 'skipped: the simulator is not installed (the board'"'"'s own video service, camera-video-service, provides velquor-video-service)' <<<"$out" ||
  bad "the board's own video service: exit status $status, not the skip (77): $out"
status=0
out=$(check port) || status=$?
[ "$status" = 0 ] && [ "$out" = 8081 ] || bad "lighttpd's port: exit status $status, '$out', not 8081"

[ "$failures" -eq 0 ] || exit 1
say "every check passed: the video service's check skips, and lighttpd's port is read, when the program outlives its reader"
