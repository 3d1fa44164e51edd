#!/usr/bin/env bash
# Makes a release of the committed tree: its changelog's latest entry must
# be VERSION (written over the cycle for those who install it), above the
# last recorded release. Tags the commit vVERSION (annotated), records
# "VERSION COMMIT" in debian/releases and opens the changelog entry of
# NEXT, then commits those two files: the tree after a release builds a
# later version (the build refuses one that is not above the last release).
# Usage: scripts/release.sh VERSION NEXT
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "release: FAILED: $*" >&2; exit 1; }
[ $# -eq 2 ] || fail "usage: scripts/release.sh VERSION NEXT"
version=$1 next=$2
cd "$top"
[ -z "$(git status --porcelain --untracked-files=no)" ] || fail "the tree has uncommitted changes"
top_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$top_version" = "$version" ] ||
  fail "debian/changelog's latest entry is $top_version, not $version: write its entry first (dch -v $version)"
debian/check-version >/dev/null || fail "$version is not above the last release (debian/releases)"
dpkg --compare-versions "$next" gt "$version" || fail "NEXT ($next) is not above $version"
! git rev-parse -q --verify "refs/tags/v$version" >/dev/null || fail "the tag v$version exists already"

commit=$(git rev-parse HEAD)
git tag -a "v$version" "$commit" -m "brevix $version"
echo "$version $commit" >>debian/releases
maintainer=$(dpkg-parsechangelog -l debian/changelog -S Maintainer)
source=$(dpkg-parsechangelog -l debian/changelog -S Source)
{ printf '%s (%s) unstable; urgency=medium\n\n  * Development after %s.\n\n -- %s  %s\n\n' \
    "$source" "$next" "$version" "$maintainer" "$(LC_ALL=C date -R)"
  cat debian/changelog; } >debian/changelog.new
mv debian/changelog.new debian/changelog
git commit -q -m "Release $version recorded (v$version, $commit); the tree builds $next" debian/releases debian/changelog
echo "release: $version is v$version ($commit); the tree is $next"
