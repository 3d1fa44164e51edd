#!/usr/bin/env bash
# Releases: the build refuses a tree whose version is not above the last
# recorded release's, in Debian's ordering (debian/check-version);
# scripts/release.sh tags the commit, records it and opens the next
# version, after which the tree builds again and the release's own commit
# (as its tag archives it) still passes; the release's packages are not
# built from a commit that the clone lacks, and the message says so.
# Usage: tests/system/release-checks.sh
set -euo pipefail
top=$(realpath "$(dirname "$0")/../..")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
bad() { echo "release-checks: FAILED: $*" >&2; failures=$((failures + 1)); }
entry() { printf '%s (%s) unstable; urgency=medium\n\n  * x\n\n -- A <a@example.org>  Sat, 02 Jan 2027 00:00:00 +0000\n' brevix "$1"; }

# tree version | the releases recorded (";" between lines) | status | what the output holds
mkdir -p "$scratch/t/debian"
while IFS='|' read -r version releases want expected; do
  entry "$version" >"$scratch/t/debian/changelog"
  tr ';' '\n' <<<"$releases" >"$scratch/t/debian/releases"
  status=0
  out=$("$top/debian/check-version" "$scratch/t/debian" 2>&1) || status=$?
  [ "$status" = "$want" ] || bad "$version over '$releases': status $status, not $want: $out"
  grep -qF -- "$expected" <<<"$out" || bad "$version over '$releases': no '$expected' in: $out"
done <<'CASES'
1.4.0|# a comment;1.2.0 aaaa;1.3.0 bbbb|0|1.4.0, above the last release (1.3.0)
1.3.0|1.3.0 bbbb|1|this tree's version 1.3.0 is not above the last release's, 1.3.0
1.2.9|1.3.0 bbbb|1|not above the last release's, 1.3.0
1.4.0~rc1|1.4.0 cccc|1|1.4.0~rc1 is not above
1.3.0+r1|1.3.0 bbbb|0|above the last release (1.3.0)
1:1.0|1.3.0 bbbb|0|above the last release
1.4.0|# none yet|1|names no release
CASES

# A release in a scratch repository: tag, record, next version (a build
# machine without git checks the version check alone).
if ! command -v git >/dev/null 2>&1; then
  [ "$failures" = 0 ] || exit 1
  echo "release-checks: the version check passed; the release command skipped (no git)"
  exit 0
fi
repo=$scratch/repo
mkdir -p "$repo/debian" "$repo/scripts"
cp "$top/debian/check-version" "$repo/debian/"
cp "$top/scripts/release.sh" "$top/scripts/build-release-packages.sh" "$repo/scripts/"
entry 1.4.0 >"$repo/debian/changelog"
echo "1.3.0 0000000000000000000000000000000000000000" >"$repo/debian/releases"
git -C "$repo" init -q
git -C "$repo" -c user.name=t -c user.email=t@example.org add -A
git -C "$repo" -c user.name=t -c user.email=t@example.org commit -q -m tree
released=$(git -C "$repo" rev-parse HEAD)
out=$(cd "$repo" && GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org GIT_AUTHOR_NAME=t \
        GIT_AUTHOR_EMAIL=t@example.org scripts/release.sh 1.4.0 1.4.1 2>&1) || bad "release.sh 1.4.0 1.4.1: $out"
[ "$(git -C "$repo" rev-parse -q --verify 'v1.4.0^{commit}' || true)" = "$released" ] ||
  bad "the tag v1.4.0 does not name the released commit"
[ "$(tail -n 1 "$repo/debian/releases")" = "1.4.0 $released" ] || bad "debian/releases: $(tail -n 1 "$repo/debian/releases")"
[ "$(dpkg-parsechangelog -l "$repo/debian/changelog" -S Version)" = 1.4.1 ] || bad "the tree after the release is not 1.4.1"
[ -z "$(git -C "$repo" status --porcelain)" ] || bad "release.sh left changes uncommitted"
"$repo/debian/check-version" "$repo/debian" >/dev/null 2>&1 || bad "the tree after the release does not build"
mkdir "$scratch/archived"
git -C "$repo" archive v1.4.0 | tar -C "$scratch/archived" -xf -
"$scratch/archived/debian/check-version" "$scratch/archived/debian" >/dev/null 2>&1 ||
  bad "the release's own commit, as its tag archives it, does not build"
out=$(cd "$repo" && scripts/release.sh 1.4.1 1.4.0 2>&1) && bad "release.sh took a NEXT below VERSION: $out"
grep -qF "NEXT (1.4.0) is not above 1.4.1" <<<"$out" || bad "release.sh 1.4.1 1.4.0: $out"

# The release's packages: a recorded commit that the clone lacks.
echo "1.4.1 1111111111111111111111111111111111111111" >>"$repo/debian/releases"
out=$(BREVIX_RELEASE_CACHE=$scratch/cache "$repo/scripts/build-release-packages.sh" native 2>&1) &&
  bad "build-release-packages.sh built a commit that is not there"
grep -qF "the commit of release 1.4.1, 1111111111111111111111111111111111111111, is not in this clone's history" <<<"$out" ||
  bad "build-release-packages.sh, commit absent: $out"

[ "$failures" = 0 ] || exit 1
echo "release-checks: every check passed"
