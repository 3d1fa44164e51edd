#!/usr/bin/env bash
# The system tests take exactly the packages of the tree's version (the
# first line of debian/changelog) from --packages DIR: another version
# beside it, or only another version, fails the run, naming the files; the
# epoch is not in a file name; a package whose name extends another's is
# not taken for it.
# Usage: tests/system/package-lookup-checks.sh
set -euo pipefail
lib=$(realpath "$(dirname "$0")/lib.sh")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
bad() { echo "package-lookup-checks: FAILED: $*" >&2; failures=$((failures + 1)); }

# tree version | the folder's .debs | status | what the output holds
while IFS='|' read -r version files want expected; do
  rm -rf "$scratch/tree" "$scratch/packages"
  mkdir -p "$scratch/tree/debian" "$scratch/packages"
  echo "brevix ($version) unstable; urgency=medium" >"$scratch/tree/debian/changelog"
  for f in $files; do : >"$scratch/packages/$f"; done
  status=0
  out=$(bash -c "say_prefix=t; . '$lib'; top='$scratch/tree'; packages='$scratch/packages'
    armhf_packages brevix-list-profiles brevix-tests && printf '%s\n' \"\${debs[@]##*/}\"" 2>&1) ||
    status=$?
  [ "$status" = "$want" ] || bad "$version, $files: status $status, not $want: $out"
  grep -qF -- "$expected" <<<"$out" || bad "$version, $files: no '$expected' in: $out"
done <<'CASES'
1.3.1|brevix-list-profiles_1.3.1_armhf.deb brevix-tests_1.3.1_armhf.deb brevix-list-profiles-extra_1.3.0_armhf.deb|0|brevix-list-profiles_1.3.1_armhf.deb
1.3.1|brevix-list-profiles_1.3.0_armhf.deb brevix-list-profiles_1.3.1_armhf.deb brevix-tests_1.3.1_armhf.deb|1|other versions of brevix-list-profiles beside this tree's 1.3.1 (brevix-list-profiles_1.3.0_armhf.deb)
1.3.0|brevix-list-profiles_1.3.0_armhf.deb brevix-list-profiles_1.3.1_armhf.deb brevix-tests_1.3.0_armhf.deb|1|(brevix-list-profiles_1.3.1_armhf.deb): which to test is not clear
1.3.1|brevix-list-profiles_1.3.0_armhf.deb brevix-tests_1.3.0_armhf.deb|1|no brevix-list-profiles_1.3.1_armhf.deb (this tree's version) in /
1.3.1|brevix-list-profiles_1.3.1_armhf.deb brevix-tests_1.3.1_amd64.deb|1|no brevix-tests_1.3.1_armhf.deb
2:1.3.1|brevix-list-profiles_1.3.1_armhf.deb brevix-tests_1.3.1_armhf.deb|0|brevix-tests_1.3.1_armhf.deb
CASES

[ "$failures" = 0 ] || exit 1
echo "package-lookup-checks: every check passed"
