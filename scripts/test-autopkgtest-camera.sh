#!/usr/bin/env bash
# The as-installed tests of debian/tests, run by autopkgtest on the emulated
# camera: autopkgtest-virt-ssh with tests/system/autopkgtest-camera-setup.sh,
# which boots the machine of tests/system/camera-machine.sh from the image without the
# project's packages (tests/system/camera-image.sh --for-autopkgtest) and powers
# it off at the end, pass or fail. autopkgtest installs the three armhf
# packages (the CGI, the simulator and the installed tests) once, with apt,
# and runs the tests on the booted system: systemd's services, the journal,
# the settings client's memcheck and the instruction count; the request
# paths' memcheck runs on the armhf root alone. None may be skipped here; a
# skip is printed with its reason and fails the run.
#
# Usage: scripts/test-autopkgtest-camera.sh [--packages DIR] [OPTION...]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
#   OPTION          autopkgtest's own, such as --test-name=bus-policy
# autopkgtest's log, its summary and the serial console's log go to
# out/autopkgtest-camera/. The caches are BREVIX_ROOT_CACHE and
# BREVIX_IMAGE_CACHE (tests/system/arm-root.sh, tests/system/camera-image.sh).
set -euo pipefail
say_prefix=autopkgtest-camera
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"

start_system_test "debootstrap, chroot and mounts to make the image" "$@"
# autopkgtest's SSH back end makes its control socket in a folder of TMPDIR,
# 75 characters below it: past 107 in all, no socket takes the path, and it
# would try to reach the testbed until its timeout.
tmp=${TMPDIR:-/var/tmp}
[ "${#tmp}" -le 32 ] ||
  fail "TMPDIR ($tmp) is ${#tmp} characters long, above the 32 that leave room for autopkgtest's SSH control socket"
scripts/deps.sh autopkgtest-camera
armhf_packages brevix-list-profiles brevix-video-service-sim brevix-tests

started=$SECONDS
camera_image 7 --for-autopkgtest
say "image: $image ($((SECONDS - started)) s)"

out=$top/out/autopkgtest-camera
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-autopkgtest-camera.XXXXXX")
state=$work/machine
setup=(tests/system/autopkgtest-camera-setup.sh)
# autopkgtest calls cleanup itself; this one is for a run that it did not
# end (interrupted, or autopkgtest failed before it). Stopped while
# autopkgtest runs, the run has no use for a clean shutdown: the machine is
# to end at once (the stopped file tells the setup script's cleanup so), and
# autopkgtest, told to stop, stops its testbed its own way; a machine still
# booting ends first, so that the testbed's open fails at once and its
# back end cleans up. Nothing writes in the folder once it goes.
finish() {
  local status=$?
  trap '' INT TERM HUP
  if [ -n "$(process_table | awk -v parent=$$ '$2 == parent')" ]; then
    : >"$state/stopped"
    [ -e "$state/ssh-port" ] || camera_vm_end "$(cat "$state/qemu.pid" 2>/dev/null)"
    local fifos
    fifos=$(autopkgtest_fifos)
    end_children 20
    # shellcheck disable=SC2086
    rm -f $fifos
  fi
  "${setup[@]}" cleanup --state "$state" 2>/dev/null || true
  cp "$state/console.log" "$out/" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

autopkgtest_source "$work/source"

say "testbed: the emulated camera (qemu-system-arm, systemd), autopkgtest-virt-ssh"
started=$SECONDS
status=0
# memcheck of the request paths is the armhf programs' under the same
# valgrind on either testbed, and the armhf root runs it in half the time
# (scripts/test-autopkgtest-root.sh); here it would take two minutes more.
# The settings client's memcheck runs only here. A test named with
# --test-name runs whatever it is.
only_here=(--skip-test memcheck)
case " ${options[*]} " in *" --test-name"*) only_here=() ;; esac
# A test that hangs fails within the bound instead of holding the run.
autopkgtest_install_once "${debs[@]}"
autopkgtest --timeout-test=1800 --output-dir "$out/results" --summary-file "$out/summary" "${options[@]}" \
  "${only_here[@]}" "${install_once[@]}" "$work/source/" -- \
  ssh -s "$top/${setup[0]}" -- --state "$state" --image "$image" >"$out/autopkgtest.log" 2>&1 ||
  status=$?
elapsed=$((SECONDS - started))
autopkgtest_report "$out"
[ ${#only_here[@]} -eq 0 ] || say "memcheck: run on the armhf root (scripts/test-autopkgtest-root.sh), not here"
[ ! -e "$state/qemu.pid" ] || fail "qemu is still running after autopkgtest's cleanup"
case $status in
  0) say "every test passed; took $elapsed s" ;;
  2) fail "skipped on the emulated camera, where every test must run: $(awk '$2 != "PASS" { print $1 }' "$out/summary" | paste -sd' ')" ;;
  *) grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
     fail "autopkgtest exit status $status after $elapsed s; log: $out/autopkgtest.log" ;;
esac
