#!/usr/bin/env bash
# The system tests' wait_for keeps to its limit in seconds of a monotonic
# clock (not the wall clock, which may step), whatever each try costs: a
# slow probe and a hung one fail within the limit (plus a margin far below what a count of tries would take), naming
# what was awaited and where, and a hung try's processes do not outlive it;
# a condition that comes true in time ends the wait.
# Usage: tests/system/wait-checks.sh
set -euo pipefail
say_prefix=wait-checks
. "$(dirname "$0")/lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# Each try takes 0.4 s and fails; counted as tries of 0.1 s, a 2 s limit
# would take 20 of them, 8 s and more.
slow_probe() { sleep 0.4; false; }
# A try that never ends, its own child included.
hung_probe() { sleep 1000 & echo $! >"$scratch/child"; wait; }
noisy_probe() { echo "a probe's output"; echo "and its errors" >&2; true; }

# The caller's line, as wait_for names it.
line_of() { grep -n "^  $1)" "$0" | cut -d: -f1; }
# case NAME: one call of wait_for in a shell of its own.
case_of() {
  case $1 in
  slow) wait_for 2 "the slow probe" slow_probe ;;
  hung) wait_for 1 "the hung probe" hung_probe ;;
  noisy) wait_for 5 "the noisy probe" noisy_probe ;;
  later) (sleep 1; : >"$scratch/later") & wait_for 10 "the file made later" test -e "$scratch/later" ;;
  # The deadline is not the wall clock's: without one, the wait still ends.
  no-wall-clock) unset EPOCHREALTIME EPOCHSECONDS; wait_for 1 "the hung probe" hung_probe ;;
  esac
}

# name | status | within (s) | what the output holds
while IFS='|' read -r name want within expected; do
  start=$(now_ms)
  status=0
  out=$(timeout "$within" bash -c "$(declare -f case_of slow_probe hung_probe noisy_probe); \
    . '$(dirname "$0")/lib.sh'; say_prefix=wait-checks; scratch='$scratch'; case_of $name" 2>&1) || status=$?
  elapsed=$(($(now_ms) - start))
  [ "$status" = "$want" ] || bad "$name: status $status, not $want, after $elapsed ms: $out"
  [ -z "$expected" ] || grep -qF -- "$expected" <<<"$out" || bad "$name: no '$expected' in: $out"
done <<'CASES'
slow|1|6|the slow probe: not within 2 s
hung|1|5|the hung probe: not within 1 s
hung|1|5|the last try, hung_probe, was still running
no-wall-clock|1|5|the hung probe: not within 1 s
later|0|8|
CASES

# Output and errors of a probe are not the wait's.
out=$(case_of noisy 2>&1)
[ -z "$out" ] || bad "the probe's output came through: $out"

# The hung try's child is gone with it.
child=$(cat "$scratch/child" 2>/dev/null) || bad "the hung probe never ran"
# (A killed process that nobody has reaped yet is gone as well.)
state=$(awk '{ print $3 }' "/proc/${child:-none}/stat" 2>/dev/null) || true
if [ -n "$state" ] && [ "$state" != Z ]; then
  kill "$child"
  bad "the hung try's child $child outlived the wait"
fi

# A failure names the caller's file and line.
out=$( (wait_for 1 "a false condition" false) 2>&1) || true
grep -qE "wait-checks.sh:[0-9]+" <<<"$out" || bad "no file and line in: $out"

[ "$failures" = 0 ] || exit 1
echo "wait-checks: every check passed"
