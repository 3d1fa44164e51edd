#!/usr/bin/env bash
# The lifecycle test of the packages on a live device: the emulated camera
# (tests/system/camera-machine.sh) booted from the image without the packages
# (tests/system/camera-image.sh --without-packages), with systemd, the system bus,
# rsyslog and lighttpd running, driven over SSH (tests/system/guest.sh). The
# scenarios in tests/system/lifecycle/ run in order on the one machine, each
# from the state that the one before left: first install with apt, upgrade
# to a later version under a stream of requests, disable and reinstall,
# remove and install, purge and a fresh install beside Debian's
# 10-cgi; then Apache with and without a CGI module, and lighttpd installed
# after the packages.
#
# The later version is built here from a copy of the tree whose changelog
# has a new entry (dch -v) and whose lighttpd snippet has one more comment
# line, into out/lifecycle/later/. Every run ends with
# the guest powered off and qemu gone; when anything fails, the serial
# console's log is kept in out/lifecycle/console.log.
#
# Usage: scripts/test-lifecycle.sh [--packages DIR]   (as root)
#   --packages DIR  the armhf .deb files (default: built now)
set -euo pipefail
say_prefix=lifecycle
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
# shellcheck source=tests/system/guest.sh
. "$top/tests/system/guest.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"

start_system_test "debootstrap, chroot and mounts to make the image" "$@"

scripts/deps.sh lifecycle
keep=$top/out/lifecycle
mkdir -p "$keep"
names=(brevix-list-profiles brevix-video-service-sim)
armhf_packages "${names[@]}"
first_debs=("${debs[@]}")
version=$(dpkg-deb -f "${first_debs[0]}" Version)
later_version=$version+lifecycle1

work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-lifecycle.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- The later version: the same tree with a new changelog entry and a
# changed snippet, built outside the checkout (so that the copy is not taken
# for part of it).
started=$SECONDS
copy=$work/source
copy_source_tree "$copy"
maintainer=$(dpkg-parsechangelog -l debian/changelog -S Maintainer)
email=${maintainer##*<}
(cd "$copy" && DEBFULLNAME=${maintainer% <*} DEBEMAIL=${email%>} \
   dch -v "$later_version" -D unstable --force-distribution "A later version, for the lifecycle test." \
     >/dev/null 2>&1) || fail "dch -v $later_version"
# Its lighttpd snippet differs too (a comment), so that the upgrade reloads
# lighttpd while the requests come.
echo "# $later_version" >>"$copy/debian/lighttpd/50-brevix-list-profiles.conf"
BREVIX_PACKAGE_ARCHS=armhf DEB_BUILD_OPTIONS=nocheck "$copy/scripts/build-packages.sh" "$keep/later" \
  >"$keep/later-build.log" 2>&1 || { tail -n 30 "$keep/later-build.log" >&2; fail "the later version's build"; }
rm -rf "$copy"
later_debs=()
for name in "${names[@]}"; do
  deb=$keep/later/armhf/${name}_${later_version}_armhf.deb
  [ -f "$deb" ] || fail "no package $deb"
  later_debs+=("$deb")
done
say "built $later_version beside $version ($((SECONDS - started)) s)"

cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target http_check >/dev/null
expected=$work/profile_list.xml
build/tests/http_check print profile_list >"$expected"

started=$SECONDS
image=$(tests/system/camera-image.sh --without-packages)
guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
say "image: $image ($((SECONDS - started)) s)"

state=$work/machine
mkdir -p "$state"
qemu_pid=""
finish() {
  local status=$?
  guest_ssh_close
  if [ -n "$qemu_pid" ]; then camera_vm_power_off "$state" "$qemu_pid"; fi
  if [ "$status" -ne 0 ]; then
    cp "$state/console.log" "$state/qemu.log" "$keep/" 2>/dev/null || true
    cp "$work"/*.log "$keep/" 2>/dev/null || true
    say "the serial console's log: $keep/console.log"
  fi
  jobs -p | xargs -r kill 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

boot=$SECONDS
boot_guest "$state" "$image"

for unit in rsyslog.service dbus.service lighttpd.service; do
  run "systemctl is-active --quiet $unit" || fail "not running: $unit"
done
for name in "${names[@]}"; do
  [ -z "$(installed_version "$name")" ] || fail "$name is installed before the first install"
done
! run 'test -e /bin/kill' || fail "the guest has /bin/kill, which a minimal system lacks"
say "up: rsyslog, dbus and lighttpd running; the packages not installed; no /bin/kill (procps), as on a minimal system"

# The packages and the request stream, in the guest.
first=/var/tmp/brevix/first
later=/var/tmp/brevix/later
for deb in "${first_debs[@]}"; do put "$deb" "$first/$(basename "$deb")"; done
for deb in "${later_debs[@]}"; do put "$deb" "$later/$(basename "$deb")"; done
put tests/system/request-stream.sh /var/tmp/brevix/request-stream.sh
put "$expected" /var/tmp/brevix/profile_list.xml
run 'chmod -R a+rX /var/tmp/brevix'
first_files=()
later_files=()
for deb in "${first_debs[@]}"; do first_files+=("./$(basename "$deb")"); done
for deb in "${later_debs[@]}"; do later_files+=("./$(basename "$deb")"); done
profiles_url="/cgi-bin/list_profiles.cgi?schemaversion=1.3"
schema_url=/corvane/http_cgi/brevix1/brevix1.xsd

for scenario in tests/system/lifecycle/[0-9]*.sh; do
  started=$SECONDS
  # shellcheck source=/dev/null
  . "$scenario"
  say "  ($(basename "$scenario" .sh): $((SECONDS - started)) s)"
done

run 'systemctl poweroff --no-block' || true
guest_ssh_close
camera_vm_wait_end "$qemu_pid" 120 || fail "the guest did not power off"
wait "$qemu_pid" || true
qemu_pid=""
say "powered off; boot and scenarios took $((SECONDS - boot)) s"
say "every check passed"
