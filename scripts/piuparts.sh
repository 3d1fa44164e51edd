#!/usr/bin/env bash
# Runs piuparts, Debian's install, upgrade and purge tester, on each of the
# native packages: in a clean Debian 12 chroot, install with its
# dependencies (from the machine's Debian mirror), remove, purge, and check
# that nothing is left and nothing was broken; then its upgrade test, as
# Debian tests an upgrade from its last release: the last release's package
# (scripts/build-release-packages.sh, served to the chroot's apt as a local
# repository) installed with apt, upgraded to this one, removed and purged.
# The base chroot is made once with debootstrap and cached beside the armhf
# roots.
#
# Usage: scripts/piuparts.sh [PACKAGE_DIR]   (as root)
#   PACKAGE_DIR  the native .deb files (default: built now, into out/packages)
# BREVIX_ROOT_CACHE sets the cache folder (default /var/cache/brevix/roots);
# BREVIX_DEBIAN_MIRROR the mirror (default: the one apt uses for bookworm).
set -euo pipefail
say_prefix=piuparts
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
# The chroots' mounts are this run's own, and go with it however it ends.
own_mount_namespace "$@"
packages=""
[ $# -eq 0 ] || packages=$(realpath "$1")
suite=bookworm
cache=${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (chroots)"
  exit 0
fi
"$top/scripts/deps.sh" piuparts
# The run's folder: the base's debootstrap, the last release's repositories
# and piuparts' chroots (--tmpdir). Pass, fail or stopped, piuparts and what
# runs in its chroots end first, then the chroots' mounts go, then the folder.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-piuparts.XXXXXX")
finish() {
  local status=$?
  trap '' INT TERM HUP
  end_children 10
  end_root "$work" || true
  umount_below "$work"
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap finish EXIT
if [ -z "$packages" ]; then
  BREVIX_PACKAGE_ARCHS=native "$top/scripts/build-packages.sh" "$top/out/packages"
  packages=$top/out/packages/native
fi
arch=$(dpkg --print-architecture)
mirror=$("$top/tests/system/debian-mirror.sh" "$suite")

# The base chroot: minbase, as piuparts makes it, cached as a tarball.
tarball=$cache/piuparts-$arch-$suite-minbase.tar.gz
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$tarball" ]; then
  say "making the base chroot ($arch $suite minbase) from $mirror"
  base=$work/base
  debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$tarball.log" 2>&1 ||
    { tail -n 20 "$tarball.log" >&2; fail "debootstrap; log: $tarball.log"; }
  rm -rf "$base"/var/cache/apt/archives/*.deb
  tar -C "$base" -czf "$tarball.tmp" .
  rm -rf "$base"
  mv "$tarball.tmp" "$tarball"
fi
exec 9>&-

names=(brevix-list-profiles brevix-video-service-sim)
# The last release's packages as a repository that the chroot's apt reads
# (bind-mounted at the same path), for the upgrade test; one copy for each
# run: piuparts takes a process that has a file of another run's
# bind-mounted folder open for one left in its own chroot, and ends it.
release_dir=$("$top/scripts/build-release-packages.sh" native) || fail "the last release's packages"
repos=$work/release
mkdir "$repos"
for name in "${names[@]}"; do
  mkdir "$repos/$name"
  for other in "${names[@]}"; do
    deb=$(ls "$release_dir/${other}_"*"_$arch.deb" 2>/dev/null | head -n 1) ||
      fail "no package $other of the last release in $release_dir"
    cp "$deb" "$repos/$name/"
  done
  (cd "$repos/$name" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null) || fail "dpkg-scanpackages"
done
chmod -R a+rX "$repos"
release_version=$(dpkg-deb -f "$release_dir/${names[0]}_"*"_$arch.deb" Version)

logs=$top/out/piuparts
rm -rf "$logs" && mkdir -p "$logs"
pids=()
debs=()
for name in "${names[@]}"; do
  deb=$(ls "$packages/${name}_"*"_$arch.deb" 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $name in $packages"
  debs+=("$deb")
  piuparts -d "$suite" -m "$mirror" -b "$tarball" --tmpdir "$work" \
    --bindmount "$repos/$name" --extra-repo "deb [trusted=yes] file://$repos/$name ./" \
    -l "$logs/$name.log" "$deb" >/dev/null 2>&1 &
  pids+=($!)
done
status=0
for i in "${!debs[@]}"; do
  name=$(basename "${debs[$i]}")
  log=$logs/$(basename "${debs[$i]}" | cut -d_ -f1).log
  if wait "${pids[$i]}"; then
    sed -n 's/^[0-9ms.]* INFO: \(PASS: .*\)/  \1/p' "$log"
    grep -q "PASS: Installation, upgrade and purging tests" "$log" ||
      { say "$name: no upgrade test from $release_version ran; log: $log" >&2; status=1; continue; }
    say "ok: $name (and the upgrade from $release_version)"
  else
    # Each error with the lines that it lists (indented).
    awk '/ERROR:/ { show = 1; print; next } /^[0-9]/ { show = 0 } show && NF' "$log" |
      tail -n 40 >&2
    say "$name: FAILED; log: $log" >&2
    status=1
  fi
done
[ "$status" = 0 ] || fail "piuparts reported errors"
say "both packages passed"
