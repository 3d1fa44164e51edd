#!/usr/bin/env bash
# The as-installed tests of debian/tests, run by autopkgtest on the emulated
# camera: autopkgtest-virt-ssh with tests/system/autopkgtest-camera-setup.sh,
# which boots the machine of scripts/camera-vm.sh from the image without the
# project's packages (scripts/camera-image.sh --for-autopkgtest) and powers
# it off at the end, pass or fail. autopkgtest installs the three armhf
# packages (the CGI, the simulator and the installed tests) and runs every
# test on the booted system: systemd's services, the journal, valgrind's
# memcheck and the instruction count. None may be skipped here; a skip is
# printed with its reason and fails the run.
#
# Usage: tests/system/test-autopkgtest-camera.sh [--packages DIR] [OPTION...]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
#   OPTION          autopkgtest's own, such as --test-name=bus-policy
# autopkgtest's log, its summary and the serial console's log go to
# out/autopkgtest-camera/. The caches are BREVIX_ROOT_CACHE and
# BREVIX_IMAGE_CACHE (scripts/arm-root.sh, scripts/camera-image.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
say_prefix=autopkgtest-camera
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (debootstrap, chroot and mounts to make the image)"
  exit 0
fi
packages=""
if [ "${1:-}" = --packages ]; then
  packages=$(realpath "$2")
  shift 2
fi
options=("$@")
scripts/deps.sh autopkgtest qemu-system-arm qemu-utils e2fsprogs openssh-client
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

started=$SECONDS
image=$(scripts/camera-image.sh --for-autopkgtest)
say "image: $image ($((SECONDS - started)) s)"

out=$top/out/autopkgtest-camera
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-autopkgtest-camera.XXXXXX")
state=$work/machine
setup=(tests/system/autopkgtest-camera-setup.sh)
# autopkgtest calls cleanup itself; this one is for a run that it did not
# end (interrupted, or autopkgtest failed before it).
finish() {
  local status=$?
  "${setup[@]}" cleanup --state "$state" 2>/dev/null || true
  cp "$state/console.log" "$out/" 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

# The source tree as autopkgtest takes it: the files git tracks and the new
# ones it does not ignore, and an empty debian/files, which makes it a built
# tree (the tests need no build of their own).
mkdir -p "$work/source"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$work/source" -xf -
: >"$work/source/debian/files"

say "testbed: the emulated camera (qemu-system-arm, systemd), autopkgtest-virt-ssh"
started=$SECONDS
status=0
autopkgtest --output-dir "$out/results" --summary-file "$out/summary" "${options[@]}" \
  "${debs[@]}" "$work/source/" -- \
  ssh -s "$top/${setup[0]}" -- --state "$state" --image "$image" >"$out/autopkgtest.log" 2>&1 ||
  status=$?
elapsed=$((SECONDS - started))
sed "s/^/$say_prefix: /" "$out/summary" 2>/dev/null || true
cat "$out"/results/*-stdout 2>/dev/null | grep -E '^[a-z0-9-]+: skipped: ' | sed "s/^/$say_prefix:   /" || true
[ ! -e "$state/qemu.pid" ] || fail "qemu is still running after autopkgtest's cleanup"
case $status in
  0) say "every test passed; took $elapsed s" ;;
  2) fail "skipped on the emulated camera, where every test must run: $(awk '$2 != "PASS" { print $1 }' "$out/summary" | paste -sd' ')" ;;
  *) grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
     fail "autopkgtest exit status $status after $elapsed s; log: $out/autopkgtest.log" ;;
esac
