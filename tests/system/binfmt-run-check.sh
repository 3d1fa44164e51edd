#!/usr/bin/env bash
# The test run's ARM handler leaves the machine's handlers as it found them:
# in a user namespace of its own (a binfmt_misc of its own, with another
# program's handler registered and binfmt_misc not mounted), two runs that
# overlap start (binfmt_run_start) and end (binfmt_run_end); the first to
# end removes nothing, the last removes the run's handler and the mount,
# and the other program's handler is still there.
# Usage: tests/system/binfmt-run-check.sh   (as root; skips where the
# kernel gives a user namespace no binfmt_misc of its own, before 6.7)
set -euo pipefail
say_prefix=binfmt-run-check
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"

if [ -z "${BREVIX_BINFMT_CHECK_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { say "skipped: needs root"; exit 0; }
  # A /proc of its own too, where binfmt_misc is not mounted.
  ns=(unshare --user --map-root-user --mount --propagation private --pid --fork --mount-proc)
  if ! "${ns[@]}" true 2>/dev/null; then
    say "skipped: no user namespaces here"
    exit 0
  fi
  BREVIX_BINFMT_CHECK_INSIDE=yes exec "${ns[@]}" "$0" "$@"
fi

[ ! -e "$binfmt_dir/register" ] || fail "binfmt_misc is mounted in the namespace's own /proc"
# The namespace's binfmt_misc, mounted aside as well: its handlers last as
# long as a mount of it does.
aside=$(mktemp -d)
if ! mount -t binfmt_misc binfmt_misc "$aside" 2>/dev/null; then
  say "skipped: binfmt_misc cannot be mounted in a user namespace here"
  exit 0
fi
if [ -n "$(find "$aside" -mindepth 1 -maxdepth 1 ! -name register ! -name status)" ]; then
  say "skipped: the kernel shares the host's binfmt_misc with user namespaces (before 6.7)"
  exit 0
fi
# Another program's handler (a magic that no file has), and binfmt_misc not
# mounted in its place, as on a machine that has not mounted it.
echo ':other-program:M::BREVIXPROBE::/bin/true:' >"$aside/register"
mkdir -p /run/lock
mount -t tmpfs tmpfs /run/lock

handlers() { find "$aside" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | paste -sd' '; }

# Two runs, each a process of its own holding its lock.
fifo_dir=$(mktemp -d)
run() {
  local name=$1
  binfmt_run_start 8 >/dev/null
  echo started >"$fifo_dir/$name.started"
  while [ ! -e "$fifo_dir/$name.end" ]; do sleep 0.05; done
  binfmt_run_end 8
}
run first >"$fifo_dir/first.out" 2>&1 &
first=$!
wait_for 30 "the first run's start" test -e "$fifo_dir/first.started"
run second >"$fifo_dir/second.out" 2>&1 &
second=$!
wait_for 30 "the second run's start" test -e "$fifo_dir/second.started"
during=$(handlers)
case " $during " in *" $binfmt_run_handler "*) ;; *) fail "no ARM handler of the runs while they run: $during" ;; esac

touch "$fifo_dir/first.end"
wait "$first"
grep -q "another run still uses" "$fifo_dir/first.out" || fail "the first run to end did not leave the handler to the other: $(cat "$fifo_dir/first.out")"
[ -e "$binfmt_dir/$binfmt_run_handler" ] || fail "the first run to end removed the handler under the other"

touch "$fifo_dir/second.end"
wait "$second"
[ ! -e "$binfmt_dir/register" ] || fail "binfmt_misc is still mounted after the last run"
after=$(handlers)
umount "$aside"
[ "$after" = "other-program register status" ] ||
  fail "the handlers after the runs are '$after', not the machine's own (other-program register status)"
rm -rf "$fifo_dir" "$aside"
say "passed: two overlapping runs; the last removed $binfmt_run_handler and the mount; other-program kept"
