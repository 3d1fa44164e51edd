#!/usr/bin/env bash
# The as-installed tests of debian/tests, run by autopkgtest on the armhf
# root: a Debian 12 armhf root (cached, scripts/arm-root.sh) run through
# qemu's ARM handler, with the armhf packages (the CGI, the simulator and the
# installed tests) installed by autopkgtest. The backend is
# autopkgtest-virt-chroot, on an overlay of the cached root inside a mount
# and PID namespace of this run: the cached root stays as it was, and no
# process outlives the run, pass or fail. The root has no init, so the tests
# start their own daemons. Two tests are skipped there, saying why:
# memcheck-client (under user-mode emulation valgrind never lets the
# settings client's threaded driver end) and boot (it reboots a machine).
#
# What the host needs is set up here and left as it was found: autopkgtest
# is installed when missing, and an ARM handler of binfmt_misc (and the
# binfmt_misc mount) that this run made is removed at its end.
#
# Usage: scripts/test-autopkgtest-root.sh [--packages DIR] [OPTION...]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
#   OPTION          autopkgtest's own, such as --test-name=bus-policy
# autopkgtest's log and its summary go to out/autopkgtest-root/. The root
# cache is BREVIX_ROOT_CACHE (scripts/arm-root.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "autopkgtest-root: $*"; }
fail() { echo "autopkgtest-root: FAILED: $*" >&2; exit 1; }
# The root holds every test's dependencies, so that autopkgtest installs
# only the project's packages and fetches nothing.
root_packages=(lighttpd procps dbus rsyslog libglib2.0-0 adduser curl libxml2-utils apt-utils
               valgrind libc6-dbg binutils)

if [ "${1:-}" != --in-namespace ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root (debootstrap, chroot, mounts and namespaces)"
    exit 0
  fi
  packages=""
  if [ "${1:-}" = --packages ]; then
    packages=$(realpath "$2")
    shift 2
  fi
  options=("$@")
  cd "$top"
  scripts/deps.sh autopkgtest
  if [ -z "$packages" ]; then
    BREVIX_PACKAGE_ARCHS=armhf scripts/build-packages.sh "$top/out/packages"
    packages=$top/out/packages/armhf
  fi
  debs=()
  for name in brevix-list-profiles brevix-video-service-sim brevix-tests; do
    deb=$(ls "$packages/${name}_"*_armhf.deb 2>/dev/null | head -n 1) || true
    [ -n "$deb" ] || fail "no ${name}_*_armhf.deb in $packages"
    debs+=("$deb")
  done

  # binfmt_misc as it was: the ARM handler that the root needs is removed
  # again when this run registered it.
  binfmt=/proc/sys/fs/binfmt_misc
  binfmt_mounted=""
  [ -e "$binfmt/register" ] && binfmt_mounted=yes
  handlers_before=$(ls "$binfmt" 2>/dev/null | sort)
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-autopkgtest.XXXXXX")
  restore_host() {
    local entry
    for entry in $(comm -13 <(echo "$handlers_before") <(ls "$binfmt" 2>/dev/null | sort)); do
      echo -1 >"$binfmt/$entry" && echo "autopkgtest-root: binfmt: removed $entry, registered for this run"
    done
    if [ -z "$binfmt_mounted" ] && mountpoint -q "$binfmt"; then
      umount "$binfmt"
    fi
    rm -rf "$work"
  }
  trap restore_host EXIT
  root=$(scripts/arm-root.sh autopkgtest-root "${root_packages[@]}")

  # The source tree as autopkgtest takes it: the files git tracks and the new
  # ones it does not ignore, and an empty debian/files, which makes it a
  # built tree (the tests need no build of their own).
  mkdir -p "$work/source"
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar -C "$top" --null -T - -cf - | tar -C "$work/source" -xf -
  : >"$work/source/debian/files"

  out=$top/out/autopkgtest-root
  rm -rf "$out" && mkdir -p "$out"
  status=0
  unshare --mount --pid --fork --kill-child "$0" --in-namespace "$root" "$work" "$out" \
    "${#options[@]}" "${options[@]}" "${debs[@]}" ||
    status=$?
  exit "$status"
fi

# ---- Inside the namespaces: this shell is the PID namespace's first
# process; when it ends, the kernel ends every process left in it.
root_lower=$2
work=$3
out=$4
shift 4
options=("${@:2:$1}")
shift $(($1 + 1))
debs=("$@")
r=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$r"
mount -t overlay overlay \
  -o "lowerdir=$root_lower,upperdir=$work/upper,workdir=$work/overlay-work" "$r"
mount -t proc proc "$r/proc"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir -p "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
ln -s /proc/self/fd "$r/dev/fd"

say "testbed: $(basename "$root_lower") (armhf, no init), autopkgtest-virt-chroot on an overlay"
started=$SECONDS
status=0
autopkgtest --output-dir "$out/results" --summary-file "$out/summary" "${options[@]}" \
  "${debs[@]}" "$work/source/" -- chroot "$r" >"$out/autopkgtest.log" 2>&1 || status=$?
elapsed=$((SECONDS - started))
sed 's/^/autopkgtest-root: /' "$out/summary" 2>/dev/null || true
# Why each skipped test was skipped, in its own words.
cat "$out"/results/*-stdout 2>/dev/null | grep -E '^[a-z0-9-]+: skipped: ' | sed 's/^/autopkgtest-root:   /' || true
# 2: at least one test was skipped, none failed. On this testbed only
# memcheck-client (valgrind and GDBus's thread under user-mode emulation)
# and boot (a chroot is no machine to reboot) may be skipped; any other skip
# would hide what the test checks.
case $status in
  0|2) unexpected=$(awk '$2 != "PASS" && $1 != "memcheck-client" && $1 != "boot" { print $1 }' "$out/summary" | paste -sd' ')
       [ -z "$unexpected" ] || fail "skipped on the armhf root, where it must run: $unexpected"
       say "every test passed (or was skipped where the testbed cannot run it, saying why); took $elapsed s" ;;
  *)   grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
       fail "autopkgtest exit status $status after $elapsed s; log: $out/autopkgtest.log" ;;
esac
