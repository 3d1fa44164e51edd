#!/usr/bin/env bash
# An interrupted run stops itself and leaves nothing behind: the test
# command (or the fresh root's) is started with a TMPDIR of this check's
# own, interrupted at the case's moment, and then it must end with the
# interrupt's status and its last line naming the steps it stopped and
# saying that it left nothing; and nothing of it may be left: no process of
# its steps or of its root, and no mount, loop device or folder in the
# places it works in (its TMPDIR, the fresh roots' folder, the tree, the
# caches). (Files are not looked at: lintian leaves its mldbm-elf-* files
# in TMPDIR at every run, stopped or not.)
#
#   piuparts    Ctrl-C (INT to the run's process group) while piuparts'
#               chroots are mounted: piuparts alone, after the native suite
#   lanes       Ctrl-C 35 s into the emulation's lanes, the emulated camera
#               booting in both: the camera's two steps after the packages
#   fresh-root  TERM to scripts/fresh-root.sh test 30 s after its root's run
#               has started both emulation lanes
#
# Usage: tests/system/run-stop-check.sh [--tree DIR] piuparts|lanes|fresh-root
#   (as root, by hand: about 2, 6 and 20 minutes warm; the fresh root's run
#   starts from empty caches)
#   --tree DIR  the tree whose command runs (default this one), such as a
#               clone of an older commit, to show a fault there
# The run's output stays in out/run-stop-check/CASE.log.
set -euo pipefail
say_prefix=run-stop-check
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
tree=$top
[ "${1:-}" != --tree ] || { tree=$(realpath "$2"); shift 2; }
case=${1:-}
case $case in piuparts|lanes|fresh-root) ;; *) sed -n 's/^# \{0,1\}//; /^Usage:/,/^The run/p' "$0" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || fail "needs root (the runs' steps)"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-stop-check.XXXXXX")
# The run's TMPDIR, with a short name: autopkgtest's SSH back end makes its
# control socket in it.
tmp=$(mktemp -d "${TMPDIR:-/var/tmp}/stop.XXXXXX")
# Like /var/tmp, another user passes through it (the as-user checks of the
# native suite run as nobody in the steps' TMPDIR below it).
chmod 0711 "$tmp"
fresh=$work/fresh
mkdir -p "$fresh" "$top/out/run-stop-check"
log=$top/out/run-stop-check/$case.log
places=("$work/" "$tmp/" "$tree/" "${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}/"
        "${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/")

# in_places: the mounts and loop devices of the host in the places, one a line.
in_places() {
  awk -v places="${places[*]}" 'BEGIN { n = split(places, p, " ") }
    { for (i = 1; i <= n; i++) if (index($5 "/", p[i]) == 1) { print "mount " $5; next } }' /proc/self/mountinfo
  losetup -l -n -O NAME,BACK-FILE 2>/dev/null | awk -v places="${places[*]}" 'BEGIN { n = split(places, p, " ") }
    { for (i = 1; i <= n; i++) if (index($2, p[i]) == 1) { print "loop device " $1 " on " $2; next } }'
}
in_places | sort >"$work/before"

skip_all=(BREVIX_MEMCHECK=0 BREVIX_SANITIZED=0 BREVIX_AS_USER=0 BREVIX_FUZZ=0 BREVIX_ARM=0 BREVIX_PACKAGES=0 BREVIX_PIUPARTS=0
          BREVIX_ARM_ROOT=0 BREVIX_AUTOPKGTEST_ROOT=0 BREVIX_AUTOPKGTEST_CAMERA=0 BREVIX_LIFECYCLE=0 BREVIX_FRESH_ROOT=0)
case $case in
  piuparts) command=(env "${skip_all[@]}" BREVIX_PIUPARTS=1 scripts/test.sh) signal=INT steps=piuparts ;;
  lanes) command=(env "${skip_all[@]}" BREVIX_PACKAGES=1 BREVIX_AUTOPKGTEST_CAMERA=1 BREVIX_LIFECYCLE=1 scripts/test.sh)
         signal=INT steps="autopkgtest-camera lifecycle" ;;
  fresh-root) command=(scripts/fresh-root.sh test) signal=TERM steps="autopkgtest-camera lifecycle" ;;
esac
rm -rf "$tree/out/piuparts"
say "$case: ${command[*]} in $tree, TMPDIR $tmp"
# In a session of its own, as a terminal's foreground job is in a process
# group of its own; INT ignored, as in any background job, which the test
# command starts again without.
(cd "$tree" && TMPDIR=$tmp BREVIX_FRESH_DIR=$fresh exec setsid "${command[@]}") >"$log" 2>&1 &
run=$!
lanes_started() { sed -n '/^=== two at a time: the emulated camera/,$p' "$log" | grep -c '^--- started:' | grep -qx 2; }
# reached COMMAND...: the case's moment (COMMAND), or the run's end before it.
reached() { ended "$run" || "$@"; }
case $case in
  piuparts) wait_for 1200 "piuparts' chroots mounted" \
              reached grep -qs "Command ok: \['mount', '-o', 'bind'" "$tree/out/piuparts/brevix-list-profiles.log" ;;
  lanes) wait_for 1200 "the emulation's lanes" reached lanes_started; sleep 35 ;;
  fresh-root) wait_for 3600 "the fresh root's emulation lanes" reached lanes_started; sleep 30 ;;
esac
! ended "$run" || { tail -n 30 "$log" >&2; fail "$case: the run ended before its moment to be interrupted (its output: $log)"; }
say "$case: SIG$signal $(sed -n '/^=== two at a time: the emulated camera/,$p' "$log" | grep -c .) lines into the lanes"
if [ "$signal" = INT ]; then kill -INT -- "-$run"; else kill -TERM "$run"; fi
wait_for 300 "the end of the interrupted run" ended "$run"
status=0
wait "$run" || status=$?

failures=()
want=$((128 + $(kill -l "$signal")))
[ "$status" = "$want" ] || failures+=("status $status, not $want")
line="test: INTERRUPTED by SIG$signal in the steps: $steps; left on the host: nothing"
last=$(grep 'INTERRUPTED' "$log" | tail -n 1) || last="none"
grep -qxF "$line" "$log" || failures+=("no line '$line'; the run's: ${last:-none}")
for pid in $(step_pids "$run."; root_pids "$fresh"); do
  failures+=("process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-120)")
  kill -KILL "$pid" 2>/dev/null || true
done
while read -r left; do failures+=("$left"); done < <(comm -13 "$work/before" <(in_places | sort))
while read -r left; do failures+=("folder $left"); done < <(find "$tmp" "$fresh" -mindepth 1 -maxdepth 1 -type d)
sed -n '/^test: interrupted by/,$p' "$log" | sed 's/^/  /'
if [ ${#failures[@]} -gt 0 ]; then
  printf '  left: %s\n' "${failures[@]}" >&2
  say "$tmp and $work stay for a look (umount what is mounted there, then remove them)" >&2
  fail "$case: the interrupted run did not stop cleanly (its output: $log)"
fi
rm -rf "$work" "$tmp"
say "passed: $case: status $status, '$line', and nothing left"
