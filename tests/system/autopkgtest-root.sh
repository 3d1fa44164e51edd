#!/usr/bin/env bash
# The run of autopkgtest of scripts/test-autopkgtest-root.sh, in a mount and
# PID namespace of its own (tests/system/namespace.sh): this shell is the PID
# namespace's first process, so when it ends, the kernel ends every process
# left in it. The testbed is autopkgtest-virt-chroot on an overlay, in WORK,
# of the cached root; the tree to test is WORK/source; autopkgtest's log and
# summary go to OUT. N is the number of autopkgtest's own options that follow.
# Usage: tests/system/autopkgtest-root.sh ROOT WORK OUT N [OPTION...] DEB...
#        (as root, in the namespaces)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
say_prefix=autopkgtest-root
# shellcheck source=tests/system/lib.sh
. "$top/tests/system/lib.sh"
root_lower=$1
work=$2
out=$3
shift 3
options=("${@:2:$1}")
shift $(($1 + 1))
debs=("$@")
mount_root_overlay "$root_lower" "$work"
r=$work/root
mount_root_dev "$r"
# The root holds every test's dependencies, so the mirror's package lists
# serve no install; without them (on the overlay: the cached root keeps
# them), each apt run of autopkgtest reads the installed packages and the
# local ones it is given, not the whole archive's index, under emulation.
find "$r/var/lib/apt/lists" -maxdepth 1 -type f -delete
rm -f "$r"/var/cache/apt/*.bin
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"

say "testbed: $(basename "$root_lower") (armhf, no init), autopkgtest-virt-chroot on an overlay"
started=$SECONDS
status=0
# A test that hangs fails within the bound instead of holding the run. The
# testbed's commands inherit the environment: a TMPDIR of the host's, a
# folder that the root does not have, would fail their first mktemp.
autopkgtest_install_once "${debs[@]}"
env -u TMPDIR autopkgtest --timeout-test=900 --output-dir "$out/results" --summary-file "$out/summary" "${options[@]}" \
  "${install_once[@]}" "$work/source/" -- chroot "$r" >"$out/autopkgtest.log" 2>&1 || status=$?
elapsed=$((SECONDS - started))
autopkgtest_report "$out"
# 2: at least one test was skipped, none failed. On this testbed only
# memcheck-client (valgrind and GDBus's thread under user-mode emulation),
# confinement (user-mode emulation passes no seccomp filter on) and boot (a
# chroot is no machine to reboot) may be skipped; any other skip would hide
# what the test checks.
case $status in
  0|2) unexpected=$(awk '$2 != "PASS" && $1 != "memcheck-client" && $1 != "confinement" && $1 != "boot" { print $1 }' "$out/summary" | paste -sd' ')
       [ -z "$unexpected" ] || fail "skipped on the armhf root, where it must run: $unexpected"
       say "every test passed (or was skipped where the testbed cannot run it, saying why); took $elapsed s" ;;
  *)   grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
       fail "autopkgtest exit status $status after $elapsed s; log: $out/autopkgtest.log" ;;
esac
