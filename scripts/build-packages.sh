#!/usr/bin/env bash
# Builds the Debian packages from the source tree, natively (the suite runs
# in dh_auto_test) and cross for armhf, then checks all of them with lintian,
# failing on any error or warning. Installs what it needs when missing.
#
# Usage: scripts/build-packages.sh [OUT_DIR]   (default out/packages)
# The packages land in OUT_DIR/native/ (this machine's architecture, amd64
# on a PC) and OUT_DIR/armhf/, in place of those of an earlier run (.deb,
# .ddeb, .changes, .buildinfo, build.log); BREVIX_PACKAGE_ARCHS picks the
# builds (default "native armhf"; "native" or "armhf" for one),
# DEB_BUILD_OPTIONS=nocheck skips the suite, BREVIX_LINTIAN=0 lintian.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/out/packages}")
archs=${BREVIX_PACKAGE_ARCHS:-native armhf}
cd "$top"

case " $archs " in
  *" armhf "*) "$top/scripts/deps.sh" packages ;;
  *) "$top/scripts/deps.sh" packages-native ;;
esac

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
source=$(dpkg-parsechangelog -l debian/changelog -S Source)

# dpkg-buildpackage writes next to the tree it builds, so each architecture
# builds a copy of the sources (scripts/copy-tree.sh).
changes=()
for arch in $archs; do
  dir=$out/$arch
  # What an earlier build left (another version's packages and .changes,
  # which lintian and the system tests would take too) goes first. Only the
  # files that a build writes are removed: OUT_DIR may hold others.
  mkdir -p "$dir"
  find "$dir" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' \
    -o -name '*.buildinfo' -o -name build.log \) -delete
  "$top/scripts/copy-tree.sh" "$dir/$source-$version"
  args=(-us -uc -b)
  [ "$arch" = native ] || args+=(-a "$arch")
  echo "=== dpkg-buildpackage ${args[*]} ($dir)"
  (cd "$dir/$source-$version" &&
     DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$(nproc)" \
     dpkg-buildpackage "${args[@]}" >"$dir/build.log" 2>&1) ||
    { tail -n 60 "$dir/build.log" >&2; echo "build-packages: the $arch build failed; log: $dir/build.log" >&2; exit 1; }
  rm -rf "${dir:?}/$source-$version"
  changes+=("$(ls "$dir"/*.changes)")
  ls "$dir"/*.deb
done

[ "${BREVIX_LINTIAN:-1}" != 0 ] || exit 0
echo "=== lintian"
lintian --fail-on error,warning --display-info "${changes[@]}"
echo "lintian: no error, no warning"
