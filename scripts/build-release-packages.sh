#!/usr/bin/env bash
# Builds the last release's packages (the last line of debian/releases:
# version and commit) from that commit, once: git archive of the commit
# into a cache folder keyed by it, built there with DEB_BUILD_OPTIONS=nocheck
# (the release was tested when it was made), and prints the folder of the
# .deb files. The commit must be in this clone's history; its tag is not
# needed. Two runs for one architecture take turns (flock on its folder);
# the two architectures build at once.
#
# Usage: scripts/build-release-packages.sh ARCH   (native or armhf)
# BREVIX_RELEASE_CACHE sets the cache (default /var/cache/brevix/releases);
# the packages land in CACHE/COMMIT/ARCH/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:?usage: scripts/build-release-packages.sh native|armhf}
fail() { echo "build-release-packages: FAILED: $*" >&2; exit 1; }
case $arch in native|armhf) ;; *) fail "no architecture $arch (native or armhf)" ;; esac

last=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$top/debian/releases" | tail -n 1)
version=${last%% *} commit=${last##* }
[ -n "$version" ] && [ "$commit" != "$last" ] || fail "debian/releases names no release"
git -C "$top" cat-file -e "$commit^{commit}" 2>/dev/null ||
  fail "the commit of release $version, $commit, is not in this clone's history (a shallow clone? git fetch --unshallow)"
archived=$(git -C "$top" show "$commit:debian/changelog" | dpkg-parsechangelog -l - -S Version)
[ "$archived" = "$version" ] || fail "commit $commit builds $archived, not the release's $version"

cache=${BREVIX_RELEASE_CACHE:-/var/cache/brevix/releases}
dir=$cache/$commit/$arch
mkdir -p "$dir"
exec 9>"$dir.lock"
flock -w 1800 9 || fail "another build of $dir held it for 30 minutes"
if [ ! -f "$dir/done" ]; then
  case $arch in native) "$top/scripts/deps.sh" packages-native ;; *) "$top/scripts/deps.sh" packages ;; esac
  find "$dir" -mindepth 1 -delete
  src=$dir/brevix-$version
  mkdir -p "$src"
  git -C "$top" archive "$commit" | tar -C "$src" -xf -
  args=(-us -uc -b)
  [ "$arch" = native ] || args+=(-a "$arch")
  echo "build-release-packages: building $version ($commit) for $arch into $dir" >&2
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage "${args[@]}" >"$dir/build.log" 2>&1) ||
    { tail -n 40 "$dir/build.log" >&2; fail "the build of $version for $arch; log: $dir/build.log"; }
  rm -rf "$src"
  touch "$dir/done"
fi
echo "$dir"
