#!/usr/bin/env bash
# The test run's ARM handler leaves the machine's handlers and mounts as it
# found them: in a user namespace of its own (a binfmt_misc of its own, with
# another program's handler registered and binfmt_misc not mounted), two
# runs that overlap start (binfmt_run_start) and end (binfmt_run_end), each
# as the test command starts one, in a mount namespace of its own
# (own_mount_namespace); the first to end removes nothing, the last removes
# the run's handler, and afterwards binfmt_misc is mounted nowhere and the
# other program's handler is still there. The second run starts beside the
# first, or in a namespace with a /proc of its own, as in a fresh root.
# Usage: tests/system/binfmt-run-check.sh   (as root; skips where the
# kernel gives a user namespace no binfmt_misc of its own, before 6.7)
set -euo pipefail
say_prefix=binfmt-run-check
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"

# --run NAME DIR: one run, as the test command makes it; DIR/NAME.started
# once it holds the handler, and it ends once DIR/NAME.end is there.
if [ "${1:-}" = --run ]; then
  own_mount_namespace "$@"
  binfmt_run_start 8 >/dev/null
  : >"$3/$2.started"
  while [ ! -e "$3/$2.end" ]; do sleep 0.05; done
  binfmt_run_end 8
  exit 0
fi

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
self=$(realpath "$0")
dir=$(mktemp -d)
# A fresh root's namespace: a /proc and a /run of its own.
fresh_root=(unshare --mount --propagation private -- bash -c 'mount -t proc proc /proc &&
  mount -t tmpfs tmpfs /run/lock && exec "$@"' bash)

# where | the second run's command prefix
while IFS='|' read -r where second_in; do
  rm -f "$dir"/*
  "$self" --run first "$dir" >"$dir/first.out" 2>&1 &
  first=$!
  wait_for 30 "the first run's start ($where)" test -e "$dir/first.started"
  # shellcheck disable=SC2086
  ${second_in:+"${fresh_root[@]}"} "$self" --run second "$dir" >"$dir/second.out" 2>&1 &
  second=$!
  wait_for 30 "the second run's start ($where)" test -e "$dir/second.started"
  case " $(handlers) " in *" $binfmt_run_handler "*) ;; *) fail "$where: no ARM handler of the runs while they run: $(handlers)" ;; esac

  : >"$dir/first.end"
  wait "$first" || fail "$where: the first run failed: $(cat "$dir/first.out")"
  grep -q "another run still uses" "$dir/first.out" ||
    fail "$where: the first run to end did not leave the handler to the other: $(cat "$dir/first.out")"
  [ -e "$aside/$binfmt_run_handler" ] || fail "$where: the first run to end removed the handler under the other"

  : >"$dir/second.end"
  wait "$second" || fail "$where: the second run failed: $(cat "$dir/second.out")"
  [ ! -e "$binfmt_dir/register" ] || fail "$where: binfmt_misc is still mounted here after both runs"
  [ "$(handlers)" = "other-program register status" ] ||
    fail "$where: the handlers after the runs are '$(handlers)', not the machine's own (other-program register status)"
done <<'CASES'
beside the first|
in a fresh root's namespace|yes
CASES
umount "$aside"
rm -rf "$dir" "$aside"
say "passed: two overlapping runs, side by side and in a fresh root's namespace; the last removed $binfmt_run_handler; binfmt_misc mounted nowhere; other-program kept"
