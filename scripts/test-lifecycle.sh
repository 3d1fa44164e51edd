#!/usr/bin/env bash
# The lifecycle test of the packages on a live device: the emulated camera
# (tests/system/camera-machine.sh) booted from the image without the packages
# (tests/system/camera-image.sh --without-packages), with systemd, the system bus,
# rsyslog and lighttpd running, driven over SSH (tests/system/guest.sh). The
# scenarios in tests/system/lifecycle/ run in order on the one machine, each
# from the state that the one before left: first install of the last
# release with apt, the upgrade from it to this tree under a stream of
# requests, the same upgrade with the snippet disabled, remove and install,
# purge and a fresh install beside Debian's 10-cgi; then Apache with and
# without a CGI module (the upgrade from the release with its configuration
# enabled, and disabled), and lighttpd installed after the release's
# packages, which the upgrade then enables.
#
# The last release's packages come from scripts/build-release-packages.sh
# (built from its commit once, then cached). Every run ends with qemu gone:
# the guest powered off at the end, or its machine ended at once when the run
# fails or is stopped; when anything fails, the serial console's log is kept
# in out/lifecycle/console.log.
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
tree_debs=("${debs[@]}")
version=$(dpkg-deb -f "${tree_debs[0]}" Version)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-lifecycle.XXXXXX")
trap 'trap "" INT TERM HUP; end_children 20; rm -rf "$work"' EXIT

# ---- The last release's packages, from its commit (cached).
started=$SECONDS
release_dir=$(scripts/build-release-packages.sh armhf) || fail "the last release's packages"
release_debs=()
for name in "${names[@]}"; do
  deb=$(ls "$release_dir/${name}_"*_armhf.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $name in $release_dir"
  release_debs+=("$deb")
done
release_version=$(dpkg-deb -f "${release_debs[0]}" Version)
dpkg --compare-versions "$version" gt "$release_version" ||
  fail "this tree's $version is not above the release's $release_version"
# Whether the upgrade changes the lighttpd snippet (then it reloads
# lighttpd once, under the requests; otherwise not at all).
snippet_of() { dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./etc/lighttpd/conf-available/50-brevix-list-profiles.conf; }
if cmp -s <(snippet_of "${release_debs[0]}") <(snippet_of "${tree_debs[0]}"); then
  snippet_changes=0
else
  snippet_changes=1
fi
say "the last release: $release_version ($release_dir, $((SECONDS - started)) s); this tree: $version"

cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target http_check >/dev/null
expected=$work/profile_list.xml
build/tests/http_check print profile_list >"$expected"

started=$SECONDS
camera_image 7 --without-packages
guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
say "image: $image ($((SECONDS - started)) s)"

state=$work/machine
mkdir -p "$state"
qemu_pid=""
# A run that did not power the guest off itself (failed, or stopped) ends
# its machine at once: the disk layer is thrown away, and what the guest
# logged was shown by the failure. Then its other processes end, and
# nothing writes in the folder any more once it goes.
finish() {
  local status=$?
  trap '' INT TERM HUP
  if [ -n "$qemu_pid" ]; then camera_vm_end "$qemu_pid"; fi
  guest_ssh_close
  if [ "$status" -ne 0 ]; then
    cp "$state/console.log" "$state/qemu.log" "$keep/" 2>/dev/null || true
    cp "$work"/*.log "$keep/" 2>/dev/null || true
    say "the serial console's log: $keep/console.log"
  fi
  end_children 20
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
release=/var/tmp/brevix/release
tree=/var/tmp/brevix/tree
for deb in "${release_debs[@]}"; do put "$deb" "$release/$(basename "$deb")"; done
for deb in "${tree_debs[@]}"; do put "$deb" "$tree/$(basename "$deb")"; done
put tests/system/request-stream.sh /var/tmp/brevix/request-stream.sh
put "$expected" /var/tmp/brevix/profile_list.xml
run 'chmod -R a+rX /var/tmp/brevix'
release_files=()
tree_files=()
for deb in "${release_debs[@]}"; do release_files+=("./$(basename "$deb")"); done
for deb in "${tree_debs[@]}"; do tree_files+=("./$(basename "$deb")"); done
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
