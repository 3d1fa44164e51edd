#!/usr/bin/env bash
# The as-installed tests of debian/tests, run by autopkgtest on the armhf
# root: a Debian 12 armhf root (cached, tests/system/arm-root.sh) run through
# qemu's ARM handler, with the armhf packages (the CGI, the simulator and the
# installed tests) installed by autopkgtest. The backend is
# autopkgtest-virt-chroot, on an overlay of the cached root inside a mount
# and PID namespace of this run (tests/system/autopkgtest-root.sh, through
# tests/system/namespace.sh): the cached root stays as it was, and no
# process outlives the run, pass or fail. The root has no init, so the tests
# start their own daemons. Three tests are skipped there, saying why:
# memcheck-client (under user-mode emulation the settings client's GDBus
# thread may never end under valgrind), confinement (user-mode emulation
# passes no seccomp filter on to the kernel) and boot (it reboots a machine).
#
# What the host needs is set up here and left as it was found: autopkgtest
# is installed when missing, and the ARM handler of binfmt_misc is the test
# runs' own (binfmt_run_start), removed at the end by the last run that
# holds it, and mounted, where it is not, in this run's own mount namespace.
#
# Usage: scripts/test-autopkgtest-root.sh [--packages DIR] [OPTION...]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
#   OPTION          autopkgtest's own, such as --test-name=bus-policy
# autopkgtest's log and its summary go to out/autopkgtest-root/. The root
# cache is BREVIX_ROOT_CACHE (tests/system/arm-root.sh).
set -euo pipefail
say_prefix=autopkgtest-root
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
own_mount_namespace "$@"
# The root holds every test's dependencies, so that autopkgtest installs
# only the project's packages and fetches nothing.
root_packages=(lighttpd procps dbus rsyslog libglib2.0-0 adduser curl libxml2-utils apt-utils
               valgrind libc6-dbg binutils)

start_system_test "debootstrap, chroot, mounts and namespaces" "$@"
scripts/deps.sh autopkgtest-root
armhf_packages brevix-list-profiles brevix-video-service-sim brevix-tests

work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-autopkgtest.XXXXXX")
binfmt_held=""
restore_host() {
  local fifos
  trap '' INT TERM HUP
  fifos=$(autopkgtest_fifos)
  end_children 10
  # shellcheck disable=SC2086
  rm -f $fifos
  [ -z "$binfmt_held" ] || binfmt_run_end 8
  rm -rf "$work"
}
trap restore_host EXIT
binfmt_run_start 8
binfmt_held=yes
root=$(tests/system/arm-root.sh autopkgtest-root "${root_packages[@]}")

autopkgtest_source "$work/source"

out=$top/out/autopkgtest-root
rm -rf "$out" && mkdir -p "$out"
status=0
tests/system/namespace.sh --pid tests/system/autopkgtest-root.sh "$root" "$work" "$out" \
  "${#options[@]}" "${options[@]}" "${debs[@]}" ||
  status=$?
exit "$status"
