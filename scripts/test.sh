#!/usr/bin/env bash
# Checks the docs' links, then builds everything and runs every test, two
# steps at a time: the suite natively, the hardening check, memcheck on
# every request path and the Debian packages for both architectures with
# lintian beside the suite for 32-bit ARM under qemu, the suite under
# ASan and UBSan, and the serve command and the native suite as a normal
# user; then the steps that wait on emulation: the DEP-8 tests of
# debian/tests by autopkgtest on the emulated camera and on an armhf root,
# the packages' lifecycle (install, upgrade from the last release, removal)
# on the running emulated camera, the system test of the armhf packages on
# an armhf root, piuparts (with the upgrade from the last release), and a
# minute of each fuzzer; the last release's packages are built once from
# its commit (scripts/build-release-packages.sh) and cached. Installs the
# host packages of every step that is on in one apt run before the first
# step.
#
# After each step the host must be as the step found it: no process of the
# step left (each step's processes carry BREVIX_TEST_STEP in their
# environment), no mount (as root, the run has a mount namespace of its own,
# and any mount that appears in it is the run's), no loop device of a file
# in the tree, the caches or the temporary folders, no folder of the steps
# (brevix-* and autopkgtest's in the steps' TMPDIR, a folder of the run's
# own; any in its folder of fresh roots), the same binfmt_misc handlers,
# and /dev/null a character device that everyone can write; for the steps of two lanes, which run at
# once, all but the processes and the handlers are checked once both lanes
# have ended. A step that leaves anything fails, named with what it left.
# The run ends with the table of each step's time; the steps' logs stay in
# out/steps/.
#
# INT (Ctrl-C), TERM and HUP stop the whole run, every step's processes
# and the emulated machines with it, and it ends non-zero.
#
# Usage: scripts/test.sh
#        scripts/test.sh --deps   the entries of scripts/deps.sh that a run installs
# For a quicker run while developing, skip steps with 0:
#   BREVIX_MEMCHECK=0 BREVIX_SANITIZED=0 BREVIX_AS_USER=0 BREVIX_FUZZ=0 BREVIX_ARM=0 \
#   BREVIX_PACKAGES=0 BREVIX_PIUPARTS=0 BREVIX_ARM_ROOT=0 BREVIX_AUTOPKGTEST_ROOT=0 \
#   BREVIX_AUTOPKGTEST_CAMERA=0 BREVIX_LIFECYCLE=0 BREVIX_FRESH_ROOT=0 scripts/test.sh
# BREVIX_FUZZ_SECONDS sets the time of each fuzzer (default 60).
set -euo pipefail
# A shell that starts with INT ignored (a background job of a script) can
# not trap it: such a run starts again with INT at its default, so that an
# INT to its process group stops it as Ctrl-C does.
if [ "$(trap -p INT)" = "trap -- '' SIGINT" ] && [ -z "${BREVIX_TEST_INT_RESET:-}" ]; then
  BREVIX_TEST_INT_RESET=yes exec perl -e '$SIG{INT} = "DEFAULT"; exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n"' "$0" "$@"
fi
say_prefix="test"
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
# As root, the run has a mount namespace of its own: a mount that it or its
# steps leave goes with it, the binfmt_misc it mounts among them, and the
# mounts that other runs make are not in it.
[ "${1:-}" = --deps ] || own_mount_namespace "$@"
cd "$top"

on() { [ "${!1:-1}" != 0 ]; }

# ---- The steps that need root (debootstrap and chroots, mounts, the
# emulated machines, binfmt_misc). As another user the run leaves them out,
# says so before its first step and again at its end, and runs the rest as
# that user: through sudo, the steps' processes would be root's, which the
# run could neither read nor signal, so its checks and its stop would not
# reach them.
root_steps=""
if [ "$(id -u)" -ne 0 ]; then
  for step in BREVIX_AUTOPKGTEST_CAMERA:autopkgtest-camera BREVIX_ARM_ROOT:arm-root BREVIX_PIUPARTS:piuparts \
              BREVIX_LIFECYCLE:lifecycle BREVIX_AUTOPKGTEST_ROOT:autopkgtest-root BREVIX_FRESH_ROOT:fresh-root; do
    ! on "${step%%:*}" || root_steps+=" ${step#*:}"
    export "${step%%:*}=0"
  done
  root_steps="binfmt$root_steps"
fi
arm_steps_on=""
for v in BREVIX_ARM_ROOT BREVIX_AUTOPKGTEST_ROOT BREVIX_AUTOPKGTEST_CAMERA BREVIX_LIFECYCLE; do
  ! on "$v" || arm_steps_on=yes
done

# ---- One install before any step: the packages of every step that is on,
# from scripts/deps.sh's one list. Within the run a step that would still
# have to install something fails at once (BREVIX_DEPS_INSTALLED).
deps_entries() {
  echo native
  on BREVIX_AS_USER && echo as-user
  on BREVIX_MEMCHECK && echo memcheck
  on BREVIX_PACKAGES && echo packages
  on BREVIX_PACKAGES && echo reproducible
  on BREVIX_ARM && echo arm
  on BREVIX_SANITIZED && echo sanitizers
  on BREVIX_AUTOPKGTEST_CAMERA && echo autopkgtest-camera
  on BREVIX_ARM_ROOT && echo arm-root
  on BREVIX_PIUPARTS && echo piuparts
  on BREVIX_FUZZ && echo fuzzers
  on BREVIX_LIFECYCLE && echo lifecycle
  on BREVIX_AUTOPKGTEST_ROOT && echo autopkgtest-root
  [ -z "$arm_steps_on" ] || echo binfmt
  on BREVIX_FRESH_ROOT && echo fresh-root
  return 0
}
if [ "${1:-}" = --deps ]; then
  deps_entries
  exit 0
fi

steps_out=$top/out/steps
rm -rf "$steps_out"
mkdir -p "$steps_out"
run_tmp=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix.XXXXXX")
# The steps' TMPDIR is a folder of the run's own, so that what they leave
# there is told from what other runs and users make beside it, and
# whatever else they leave goes with the run. Like /tmp, any user may make
# files there (the steps as another user); the run's own files stay in
# run_tmp, which others may only pass through.
steps_tmp=$run_tmp/tmp
chmod 0711 "$run_tmp"
mkdir -m 1777 "$steps_tmp"
export TMPDIR=$steps_tmp
# The fresh roots of the run's steps go in a folder of the run's own, in
# their usual place: other runs' fresh roots are made beside it.
fresh_dir=$(mktemp -d "${BREVIX_FRESH_DIR:-/var/tmp}/brevix-run-fresh.XXXXXX")
export BREVIX_FRESH_DIR=$fresh_dir
run_id=$$.$(basename "$run_tmp")
run_started=$SECONDS
: >"$steps_out/times"

# ---- The host as each step found it.

# host_state: what of a run can be left on the host, one thing a line: the
# mounts by their id (where the run has a mount namespace of its own, every
# mount made in it, wherever, but those that come from the host's; else
# those in the tree and the caches), the loop devices of files in the tree,
# the caches or the temporary folders, the steps' folders (brevix-* and
# autopkgtest's own in the run's TMPDIR, and any in the run's folder of
# fresh roots),
# and the binfmt_misc handlers.
# While two lanes run (lanes_running), only the handlers: the steps of
# either lane mount, attach and make folders at any time, so the rest is
# checked once both have ended.
lanes_running=""
tmp_dirs=("$steps_tmp/" "$fresh_dir/")
caches=("${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}/" "${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/")
host_state() {
  local places=("$top/" "${caches[@]}" "${tmp_dirs[@]}") mounts=("$top/" "${caches[@]}") dir entry
  [ "${BREVIX_OWN_NAMESPACE:-}" != $$ ] || mounts=(/)
  if [ -z "$lanes_running" ]; then
    # (An id, not a place: a folder that another run renames takes the
    # mounts in it along.)
    awk -v places="${mounts[*]}" '
      BEGIN { n = split(places, p, " ") }
      {
        for (i = 7; $i != "-"; i++) if ($i ~ /^master:/) next
        for (i = 1; i <= n; i++) if (index($5 "/", p[i]) == 1) { print "mount " $1; next }
      }' /proc/self/mountinfo
    if command -v losetup >/dev/null; then
      losetup -l -n -O NAME,BACK-FILE 2>/dev/null |
        awk -v places="${places[*]}" '
          BEGIN { n = split(places, p, " ") }
          { for (i = 1; i <= n; i++) if (index($2, p[i]) == 1) { print "loop device " $1 " on " $2; next } }'
    fi
    for entry in "${tmp_dirs[0]}"brevix-* "${tmp_dirs[0]}"autopkgtest[.-]* "$fresh_dir"/*; do
      [ ! -e "$entry" ] || echo "folder $entry"
    done
  fi
  if [ -e "$binfmt_dir/register" ]; then
    for entry in "$binfmt_dir"/*; do
      case $(basename "$entry") in register|status) ;; *) echo "binfmt handler $(basename "$entry")" ;; esac
    done
  fi
}

# described: host_state's lines as a person reads them: each mount by its
# place.
described() {
  awk 'NR == FNR { place[$1] = $5; next }
       $1 == "mount" { print "mount " (($2 in place) ? place[$2] : "(gone, id " $2 ")"); next }
       { print }' /proc/self/mountinfo -
}

# step_processes TAG: the processes that carry BREVIX_TEST_STEP=TAG, one a
# line (pid and command line).
step_processes() {
  local pid
  for pid in $(step_pids "$1"); do
    echo "process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)"
  done
}

# host_leftovers TAG BEFORE: what the step of TAG left, against the state
# BEFORE it (host_state), one thing a line.
host_leftovers() {
  local tag=$1 before=$2
  step_processes "$tag"
  # What appeared, and handlers that went.
  host_state | sort >"$before.now"
  comm -13 <(sort "$before") "$before.now" | described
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
  # In the background, so that a signal to the run is taken at once (a
  # shell runs its traps only once a foreground command has ended), and in
  # a process group of its own, reading nothing: Ctrl-C at the terminal
  # reaches the run alone, which stops its steps in their order (qemu and
  # autopkgtest's SSH back end take INT themselves, even where a background
  # job ignores it, and would end before the step's clean-up).
  BREVIX_TEST_STEP=$run_id/$name perl -e 'setpgrp(0, 0); exec { $ARGV[0] } @ARGV or die "$ARGV[0]: $!\n"' \
    "${command[@]}" </dev/null &
  echo "$started $!" >"$run_tmp/running.$name"
  wait "$!" || status=$?
  rm -f "$run_tmp/running.$name"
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

# ---- Stopping: INT (Ctrl-C), TERM and HUP end the whole run at once. The
# lanes run as background jobs, which ignore INT, as do the steps below
# them, so the run stops them itself: the lanes first, so that they start no
# further step; then each running step's command with TERM, whose own clean-up
# stops what it started in its order (its emulated machine at once, then
# autopkgtest, piuparts, its mounts and folders); what is left of a step once
# its command has ended, or after 40 s, gets TERM, and after 10 s more, KILL.
# The run ends non-zero, naming the steps that it stopped and what they left.
lane_pids=()

# step_signal SIGNAL TAG: sends SIGNAL to every process of the steps of TAG
# (step_pids); false when there was none.
step_signal() {
  local pid found=1
  for pid in $(step_pids "$2"); do
    kill -"$1" "$pid" 2>/dev/null && found=0
  done
  return "$found"
}

stop_run() {
  local signal=$1 pid name leader running leaders=() swept=" " deadline left appeared
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the clean-up short
  running=$(cd "$run_tmp" 2>/dev/null && ls running.* 2>/dev/null | sed 's/^running\.//' | paste -sd' ')
  echo >&2
  echo "test: interrupted by SIG$signal; stopping the run (steps running: ${running:-none})" >&2
  for pid in "${lane_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # (Named leader: a local top would hide the tree's $top from host_state.)
  for name in $running; do
    leader=$(cut -d' ' -f2 "$run_tmp/running.$name" 2>/dev/null) || leader=""
    leaders+=("$name:$leader")
    [ -z "$leader" ] || kill -TERM "$leader" 2>/dev/null || true
  done
  # Each step's command once; the rest of a step once its command has ended.
  deadline=$(($(now_ms) + 40000))
  while :; do
    left=""
    for leader in "${leaders[@]}"; do
      name=${leader%%:*}
      case $swept in *" $name "*) continue ;; esac
      if [ -n "${leader#*:}" ] && kill -0 "${leader#*:}" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; then
        left=yes
      else
        step_signal TERM "$run_id/$name" || true
        swept+="$name "
      fi
    done
    [ -n "$left" ] || break
    sleep 0.2
  done
  # Whatever else of the run's steps is there (a step between two lanes'
  # steps, say), then KILL for what has not gone.
  step_signal TERM "$run_id/" || true
  deadline=$(($(now_ms) + 10000))
  while step_signal 0 "$run_id/" && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.2; done
  deadline=$(($(now_ms) + 10000))
  while step_signal KILL "$run_id/" && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.2; done
  for pid in "${lane_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for name in $running; do
    echo "$name $((SECONDS - $(cut -d' ' -f1 "$run_tmp/running.$name" 2>/dev/null || echo "$SECONDS"))) INTERRUPTED" >>"$steps_out/times"
  done
  step_table
  # What the stopped steps left: said, and the loop devices of the run's
  # places detached (the mounts are the run's own, and go with it).
  lanes_running=""
  appeared=$(comm -13 <(sort "$run_tmp/run.before") <(host_state | sort) | described)
  left=$( { step_signal 0 "$run_id/" && echo "processes of the run's steps"; } ; echo "$appeared")
  left=$(echo "$left" | sed '/^$/d' | paste -sd';' | sed 's/;/; /g')
  echo "$appeared" | sed -n 's/^loop device \([^ ]*\) on .*/\1/p' | while read -r place; do losetup -d "$place" || true; done
  case $signal in INT) status=130 ;; HUP) status=129 ;; *) status=143 ;; esac
  echo "test: INTERRUPTED by SIG$signal in the steps: ${running:-none}; left on the host: ${left:-nothing}" >&2
  exit "$status"
}
trap 'stop_run INT' INT
trap 'stop_run TERM' TERM
trap 'stop_run HUP' HUP

# ---- The ARM handler that the armhf roots run through, set up once for the
# whole run (a step that registers or removes one fails) and shared with
# runs that overlap this one: the last of them to end removes what they
# added, and nothing else (binfmt_run_start, binfmt_run_end).
binfmt_held=""
finish() {
  local status=$?
  [ -z "$binfmt_held" ] || binfmt_run_end 8
  binfmt_held=""
  # Never through a mount that a step left there (the check named it).
  if awk -v d="$run_tmp/" 'index($5 "/", d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    echo "test: $run_tmp stays: a step left a mount in it" >&2
  else
    rm -rf "$run_tmp"
  fi
  rmdir "$fresh_dir" 2>/dev/null || true
  exit "$status"
}
trap finish EXIT

if [ -n "$root_steps" ]; then
  echo "test: not root: left out, as they need root: $root_steps; \"sudo scripts/test.sh\" runs every step"
fi
mapfile -t entries < <(deps_entries)
echo "=== the host's packages for the steps (scripts/deps.sh ${entries[*]})"
scripts/deps.sh "${entries[@]}"
export BREVIX_DEPS_INSTALLED=yes

if [ "$(id -u)" -eq 0 ] && [ -n "$arm_steps_on" ]; then
  echo "=== the ARM handler of binfmt_misc for the armhf roots"
  binfmt_run_start 8
  binfmt_held=yes
fi
host_state >"$run_tmp/run.before"

fail_run() {
  step_table
  echo "test: FAILED: $*" >&2
  exit 1
}

step_native() {
  scripts/deps.sh native  # callgrind counts one request's instructions in the suite
  cmake --preset default
  cmake --build build -j "$(nproc)"
  ctest --preset default -j "$(nproc)"
}

step_packages() {
  scripts/build-packages.sh out/packages
  scripts/check-reproducible.sh out/packages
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

# two_lanes LANE LANE: runs the two lane functions at once; returns when
# both have ended (what failed is in run_tmp/failed). What the lanes' steps
# left, but their processes and handlers, is checked here, once both have
# ended.
two_lanes() {
  local first second left
  host_state >"$run_tmp/lanes.before"
  lanes_running=yes
  "$1" &
  first=$!
  "$2" &
  second=$!
  lane_pids=("$first" "$second")
  wait "$first" || true
  wait "$second" || true
  lane_pids=()
  lanes_running=""
  left=$(comm -13 <(sort "$run_tmp/lanes.before") <(host_state | sort) | described)
  if [ -n "$left" ]; then
    echo "test: the steps of the two lanes ($1, $2) left on the host:" >&2
    echo "$left" | sed 's/^/  /' >&2
    echo "lanes" >>"$run_tmp/failed"
  fi
}

run_step docs "the docs' links" scripts/check-doc-links.sh || fail_run "docs"
if [ -z "$root_steps" ]; then
  run_step binfmt "the run's ARM handler: overlapping runs leave the machine's handlers as found" \
    tests/system/binfmt-run-check.sh || fail_run "binfmt"
fi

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
    lane_step packages "Debian packages, native (the suite in dh_auto_test) and armhf; lintian; built again, the same bytes" \
      step_packages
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
  if on BREVIX_AS_USER; then
    lane_step as-user "the serve command and the native suite as a normal user" scripts/test-as-user.sh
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
  if on BREVIX_FRESH_ROOT && [ "$(id -u)" -eq 0 ]; then
    lane_step fresh-root "a fresh Debian 12 root: the one install, and every command of the steps found there" \
      scripts/fresh-root.sh check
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
two_lanes lane_emulated_camera lane_lifecycle
if [ -e "$run_tmp/failed" ]; then
  fail_run "$(paste -sd' ' "$run_tmp/failed")"
fi
step_table
echo
if [ -n "$root_steps" ]; then
  echo "=== every step of the run passed; left out, as they need root: $root_steps (\"sudo scripts/test.sh\" runs them)"
else
  echo "=== every test passed"
fi
