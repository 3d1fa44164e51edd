#!/usr/bin/env bash
# Checks the docs' links, then builds everything and runs every test, two
# steps at a time: the suite natively, the hardening check, memcheck on
# every request path and the Debian packages for both architectures with
# lintian beside the suite for 32-bit ARM under qemu and the suite under
# ASan and UBSan; then the steps that wait on emulation: the DEP-8 tests of
# debian/tests by autopkgtest on the emulated camera and on an armhf root,
# the packages' lifecycle (install, upgrade from the last release, removal)
# on the running emulated camera, the system test of the armhf packages on
# an armhf root, piuparts (with the upgrade from the last release), and a
# minute of each fuzzer; the last release's packages are built once from
# its commit (scripts/build-release-packages.sh) and cached. Installs what each step needs when
# it is missing.
#
# After each step the host must be as the step found it: no process of the
# step left (each step's processes carry BREVIX_TEST_STEP in their
# environment), no mount or loop device in the source tree or the caches,
# the same binfmt_misc handlers, and /dev/null a character device that everyone can
# write. A step that leaves anything fails, named with what it left. The run
# ends with the table of each step's time; the steps' logs stay in
# out/steps/.
#
# Usage: scripts/test.sh
# For a quicker run while developing, skip steps with 0:
#   BREVIX_MEMCHECK=0 BREVIX_SANITIZED=0 BREVIX_FUZZ=0 BREVIX_ARM=0 \
#   BREVIX_PACKAGES=0 BREVIX_PIUPARTS=0 BREVIX_ARM_ROOT=0 BREVIX_AUTOPKGTEST_ROOT=0 \
#   BREVIX_AUTOPKGTEST_CAMERA=0 BREVIX_LIFECYCLE=0 scripts/test.sh
# BREVIX_FUZZ_SECONDS sets the time of each fuzzer (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

steps_out=$top/out/steps
rm -rf "$steps_out"
mkdir -p "$steps_out"
run_tmp=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix.XXXXXX")
run_id=$$.$(basename "$run_tmp")
run_started=$SECONDS
: >"$steps_out/times"

# ---- The host as each step found it.

binfmt=/proc/sys/fs/binfmt_misc

# host_state: what of a run can be left on the host, one thing a line:
# mounts and loop devices in the tree or (unless lanes_running is set) this
# run's caches, and the binfmt_misc handlers. While the lanes run, the
# roots' builds of either lane mount in the caches, so those are checked
# once both lanes have ended.
lanes_running=""
host_state() {
  local places=("$top/")
  [ -n "$lanes_running" ] ||
    places+=("${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}/" "${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/")
  awk -v places="${places[*]}" '
    BEGIN { n = split(places, p, " ") }
    { for (i = 1; i <= n; i++) if (index($5 "/", p[i]) == 1) { print "mount " $5; next } }' \
    /proc/self/mountinfo
  if command -v losetup >/dev/null; then
    losetup -l -n -O NAME,BACK-FILE 2>/dev/null |
      awk -v places="${places[*]}" '
        BEGIN { n = split(places, p, " ") }
        { for (i = 1; i <= n; i++) if (index($2, p[i]) == 1) { print "loop device " $1 " on " $2; next } }'
  fi
  if [ -e "$binfmt/register" ]; then
    local entry
    for entry in "$binfmt"/*; do
      case $(basename "$entry") in register|status) ;; *) echo "binfmt handler $(basename "$entry")" ;; esac
    done
  fi
}

# step_processes TAG: the processes that carry BREVIX_TEST_STEP=TAG, one a
# line (pid and command line).
step_processes() {
  local tag=$1 environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] || continue
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "BREVIX_TEST_STEP=$tag"; then
      echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)"
    fi
  done
}

# host_leftovers TAG BEFORE: what the step of TAG left, against the state
# BEFORE it (host_state), one thing a line.
host_leftovers() {
  local tag=$1 before=$2
  step_processes "$tag"
  # What appeared, and handlers that went.
  host_state | sort >"$before.now"
  comm -13 <(sort "$before") "$before.now"
  comm -23 <(sort "$before") "$before.now" | grep '^binfmt' | sed 's/$/ (gone)/' || true
  local mode
  if [ ! -c /dev/null ]; then
    echo "/dev/null is no longer a character device"
  else
    mode=$(stat -c %a /dev/null)
    [ $((8#$mode & 8#222)) = $((8#222)) ] || echo "/dev/null is mode $mode: not everyone can write it"
  fi
}

# run_step NAME TITLE COMMAND...: runs COMMAND as the step NAME, then checks
# what it left on the host; records its time and result
# in steps_out/times ("NAME SECONDS RESULT"). False when the step failed or
# left anything.
run_step() {
  local name=$1 title=$2
  shift 2
  local started=$SECONDS status=0 left
  host_state >"$run_tmp/$name.before"
  echo
  echo "=== $title"
  # A step of this file's functions runs in a shell of its own, where set -e
  # holds (it does not inside a function called from a condition).
  local command=("$@")
  if declare -F "$1" >/dev/null; then
    command=(bash -euo pipefail -c "$(declare -f "$1"); \"\$@\"" "$1" "$@")
  fi
  BREVIX_TEST_STEP=$run_id/$name "${command[@]}" || status=$?
  local took=$((SECONDS - started)) result=passed
  left=$(host_leftovers "$run_id/$name" "$run_tmp/$name.before")
  if [ "$status" != 0 ]; then
    result="FAILED (status $status)"
  fi
  if [ -n "$left" ]; then
    echo "test: the step '$name' left on the host:" >&2
    echo "$left" | sed 's/^/  /' >&2
    [ "$status" != 0 ] || result="FAILED (left something on the host)"
    status=1
  fi
  rm -f "$run_tmp/$name.before"
  echo "$name $took $result" >>"$steps_out/times"
  return "$status"
}

# step_table: each step's time, in the order they ended.
step_table() {
  echo
  echo "=== steps' times (s)"
  awk '{ name = $1; took = $2; $1 = ""; $2 = ""; sub(/^  /, ""); printf "  %-18s %5d  %s\n", name, took, $0 }' \
    "$steps_out/times"
  echo "  whole run          $((SECONDS - run_started))"
}

# The ARM handler that the armhf roots run through, set up once for the
# whole run (a step that registers or removes one fails): removed again at
# the end when this run registered it, as is the binfmt_misc mount.
binfmt_mounted=""
binfmt_before=""
arm_steps_on=""
for v in BREVIX_ARM_ROOT BREVIX_AUTOPKGTEST_ROOT BREVIX_AUTOPKGTEST_CAMERA BREVIX_LIFECYCLE; do
  [ "${!v:-1}" = 0 ] || arm_steps_on=yes
done
finish() {
  local status=$? entry
  if [ -n "$binfmt_before" ] || [ -n "$binfmt_mounted" ]; then
    for entry in $(comm -13 <(echo "$binfmt_before") <(ls "$binfmt" 2>/dev/null | sort)); do
      echo -1 >"$binfmt/$entry" && echo "test: binfmt: removed $entry, registered for this run"
    done
    if [ "$binfmt_mounted" = no ] && mountpoint -q "$binfmt"; then umount "$binfmt"; fi
  fi
  rm -rf "$run_tmp"
  exit "$status"
}
trap finish EXIT
if [ "$(id -u)" -eq 0 ] && [ -n "$arm_steps_on" ]; then
  echo "=== the ARM handler of binfmt_misc for the armhf roots"
  scripts/deps.sh qemu-user-static
  binfmt_mounted=no
  [ ! -e "$binfmt/register" ] || binfmt_mounted=yes
  binfmt_before=$(ls "$binfmt" 2>/dev/null | sort)
  [ -n "$binfmt_before" ] || binfmt_before=none
  tests/system/binfmt-arm.sh
fi

fail_run() {
  step_table
  echo "test: FAILED: $*" >&2
  exit 1
}

step_native() {
  scripts/deps.sh valgrind  # the suite counts one request's instructions with callgrind
  cmake --preset default
  cmake --build build -j "$(nproc)"
  ctest --preset default -j "$(nproc)"
}

# ---- Lanes: two sequences of steps at once; when a step fails, the lanes
# start no further step.
lane_lock=$run_tmp/lane.lock

# lane_step NAME TITLE COMMAND...: run_step with the output in
# steps_out/NAME.log, printed whole when the step ends.
lane_step() {
  local name=$1 status=0
  [ ! -e "$run_tmp/failed" ] || return 0
  echo "--- started: $2 ($((SECONDS - run_started)) s into the run)"
  run_step "$@" >"$steps_out/$name.log" 2>&1 || status=$?
  [ "$status" = 0 ] || echo "$name" >>"$run_tmp/failed"
  flock "$lane_lock" cat "$steps_out/$name.log"
}

on() { [ "${!1:-1}" != 0 ]; }

# two_lanes LANE LANE: runs the two lane functions at once; returns when
# both have ended (what failed is in run_tmp/failed).
two_lanes() {
  local first second
  "$1" &
  first=$!
  "$2" &
  second=$!
  wait "$first" || true
  wait "$second" || true
}

run_step docs "the docs' links" scripts/check-doc-links.sh || fail_run "docs"

# ---- The builds and suites, two lanes at once. One of them alone leaves a
# core idle about half the time (configure, link, debhelper and lintian run
# one process; the suites wait on the client's 25 s timeout and the drain's
# bound), so two share the cores; the lanes take about as long. No two
# steps build in one folder (build, build-asan, build-armhf, the packages'
# copies of the tree).
lane_native_packages() {
  lane_step native "native suite" step_native
  lane_step hardening "hardening of the built CGI" scripts/check_hardening.sh build/list_profiles
  if on BREVIX_MEMCHECK; then
    lane_step memcheck "memcheck on every request path" scripts/memcheck.sh build
  fi
  if on BREVIX_PACKAGES; then
    lane_step packages "Debian packages, native (the suite in dh_auto_test) and armhf; lintian" \
      scripts/build-packages.sh out/packages
  fi
}

lane_arm_sanitizers() {
  if on BREVIX_ARM; then
    lane_step arm "suite for 32-bit ARM under qemu" scripts/test-arm.sh
  fi
  if on BREVIX_SANITIZED; then
    lane_step sanitizers "suite under AddressSanitizer and UndefinedBehaviorSanitizer" \
      scripts/test_sanitized.sh
  fi
}

echo
echo "=== two at a time: the native suite, memcheck and the packages; the ARM suite and the sanitizers"
two_lanes lane_native_packages lane_arm_sanitizers
if [ -e "$run_tmp/failed" ]; then
  fail_run "$(paste -sd' ' "$run_tmp/failed")"
fi
package_args=()
piuparts_args=()
if on BREVIX_PACKAGES; then
  package_args=(--packages out/packages/armhf)
  piuparts_args=(out/packages/native)
fi

# ---- The emulation, two lanes at once. The emulated machines and the
# armhf roots run mostly on one core each (the guests' work, qemu-user's
# programs, dpkg and apt one at a time), so each lane has a core. Each lane starts with its
# longest step, and the lanes take about as long. The lifecycle test and
# the armhf root build only what the steps before the lanes built already
# (http_check, the armhf test programs), and the fuzzers build a folder of
# their own, so no two builds of one folder do work at once.
lane_emulated_camera() {
  if on BREVIX_AUTOPKGTEST_CAMERA; then
    lane_step autopkgtest-camera "DEP-8 tests of the armhf packages by autopkgtest on the emulated camera" \
      scripts/test-autopkgtest-camera.sh "${package_args[@]}"
  fi
  if on BREVIX_ARM_ROOT; then
    lane_step arm-root "system test of the armhf packages on an armhf root" \
      scripts/test-arm-root.sh "${package_args[@]}"
  fi
  if on BREVIX_PIUPARTS; then
    lane_step piuparts "piuparts on the native packages, and the upgrade from the last release" scripts/piuparts.sh "${piuparts_args[@]}"
  fi
  if on BREVIX_FUZZ; then
    lane_step fuzzers "fuzzers" scripts/fuzz.sh "${BREVIX_FUZZ_SECONDS:-60}"
  fi
}

lane_lifecycle() {
  if on BREVIX_LIFECYCLE; then
    lane_step lifecycle "lifecycle of the packages on the running emulated camera" \
      scripts/test-lifecycle.sh "${package_args[@]}"
  fi
  if on BREVIX_AUTOPKGTEST_ROOT; then
    lane_step autopkgtest-root "DEP-8 tests of the armhf packages by autopkgtest on an armhf root" \
      scripts/test-autopkgtest-root.sh "${package_args[@]}"
  fi
}

echo
echo "=== two at a time: the emulated camera's steps, the armhf roots, piuparts, the fuzzers"
host_state >"$run_tmp/lanes.before"
lanes_running=yes
two_lanes lane_emulated_camera lane_lifecycle
lanes_running=""
left=$(comm -13 <(sort "$run_tmp/lanes.before") <(host_state | sort))
if [ -n "$left" ]; then
  echo "test: the steps of the two lanes left in the caches:" >&2
  echo "$left" | sed 's/^/  /' >&2
  echo "lanes" >>"$run_tmp/failed"
fi
if [ -e "$run_tmp/failed" ]; then
  fail_run "$(paste -sd' ' "$run_tmp/failed")"
fi
step_table
echo
echo "=== every test passed"
