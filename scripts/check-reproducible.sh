#!/usr/bin/env bash
# Builds this tree's packages a second time and compares them byte for byte
# with a build of scripts/build-packages.sh: each architecture of OUT_DIR
# again, all at once, without the suite (DEB_BUILD_OPTIONS=nocheck, which
# changes no byte of the packages) and without lintian, in another folder
# (OUT_DIR/reproducible/..., deeper than OUT_DIR's own), another time zone,
# another locale (fr_FR.UTF-8, made for the build alone where the locale
# sources are there, else C) and another umask. Fails when any .deb or .ddeb
# differs or is on one side only, naming it and showing what differs:
# diffoscope's report where it is installed, else the package's members,
# the listing of their files, and the files whose contents differ. The
# second build stays in OUT_DIR/reproducible when they differ.
# Usage: scripts/check-reproducible.sh [OUT_DIR]   (default out/packages)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/out/packages}")
say() { echo "reproducible: $*"; }
fail() { echo "reproducible: FAILED: $*" >&2; exit 1; }
started=$SECONDS
"$top/scripts/deps.sh" reproducible

archs=()
for arch in native armhf; do
  ! compgen -G "$out/$arch/*.deb" >/dev/null || archs+=("$arch")
done
[ ${#archs[@]} -gt 0 ] || fail "no packages in $out/native or $out/armhf (scripts/build-packages.sh $out builds them)"
second=$out/reproducible/built-again-elsewhere
rm -rf "$out/reproducible"
mkdir -p "$second"

# What differs from the first build: the time zone (+13:45, no tzdata
# needed), the locale and the umask.
zone=XST-13:45
locale=C
mkdir -p "$out/reproducible/locale"
if [ -e /usr/share/i18n/locales/fr_FR ] &&
   localedef -i fr_FR -f UTF-8 "$out/reproducible/locale/fr_FR.UTF-8" >/dev/null 2>&1; then
  locale=fr_FR.UTF-8
fi
mask=0077
[ "$(umask)" != 0077 ] || mask=0022
say "building ${archs[*]} again in $second: TZ=$zone, LC_ALL=$locale, umask $mask, nocheck"

pids=()
for arch in "${archs[@]}"; do
  (umask "$mask" &&
     exec env TZ="$zone" LANG="$locale" LC_ALL="$locale" LOCPATH="$out/reproducible/locale" \
       BREVIX_PACKAGE_ARCHS="$arch" BREVIX_LINTIAN=0 DEB_BUILD_OPTIONS=nocheck \
       "$top/scripts/build-packages.sh" "$second") >"$out/reproducible/$arch.log" 2>&1 &
  pids+=($!)
done
failed=""
for i in "${!archs[@]}"; do
  wait "${pids[$i]}" || failed+=" ${archs[$i]}"
done
if [ -n "$failed" ]; then
  for arch in $failed; do tail -n 40 "$out/reproducible/$arch.log" >&2; done
  fail "the second build of$failed failed (logs: $out/reproducible/ARCH.log)"
fi
built=$((SECONDS - started))

# report FIRST SECOND: what differs between the two builds of a package.
report() {
  if command -v diffoscope >/dev/null; then
    diffoscope --no-progress --text - "$1" "$2" | head -n 200 || true
    return 0
  fi
  local look=$out/reproducible/look side member
  rm -rf "$look"
  for side in first second; do
    mkdir -p "$look/$side/members"
    local deb=$1
    [ "$side" = first ] || deb=$2
    (cd "$look/$side/members" && ar x "$deb")
    ar t "$deb" >"$look/$side/member-list"
    dpkg-deb -c "$deb" >"$look/$side/files"
    dpkg-deb -R "$deb" "$look/$side/tree"
  done
  echo "  members (ar):"
  diff "$look/first/member-list" "$look/second/member-list" | sed 's/^/    /' || true
  for member in $(cat "$look/first/member-list"); do
    cmp -s "$look/first/members/$member" "$look/second/members/$member" || echo "    $member differs"
  done
  echo "  the listing of the files (modes, owners, sizes, times, order):"
  diff "$look/first/files" "$look/second/files" | head -n 40 | sed 's/^/    /' || true
  echo "  files whose contents differ:"
  diff -rq "$look/first/tree" "$look/second/tree" | sed "s#$look/##g; s/^/    /" | head -n 40 || true
  (cd "$look/first/tree" && find . -type f) | while read -r file; do
    if [ -f "$look/second/tree/$file" ] && ! cmp -s "$look/first/tree/$file" "$look/second/tree/$file" &&
       grep -Iq . "$look/first/tree/$file"; then
      diff -u --label "first/$file" --label "second/$file" "$look/first/tree/$file" "$look/second/tree/$file" |
        head -n 20 | sed 's/^/    /' || true
    fi
  done
  rm -rf "$look"
}

differ=()
count=0
for arch in "${archs[@]}"; do
  names=$(find "$out/$arch" "$second/$arch" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' \) -printf '%f\n' | sort -u)
  for name in $names; do
    count=$((count + 1))
    first_deb=$out/$arch/$name second_deb=$second/$arch/$name
    if [ ! -f "$first_deb" ] || [ ! -f "$second_deb" ]; then
      echo "reproducible: $arch/$name is in one build only (first: $([ -f "$first_deb" ] && echo yes || echo no), second: $([ -f "$second_deb" ] && echo yes || echo no))" >&2
      differ+=("$arch/$name")
    elif ! cmp -s "$first_deb" "$second_deb"; then
      echo "reproducible: $arch/$name differs between the two builds:" >&2
      report "$first_deb" "$second_deb" >&2
      differ+=("$arch/$name")
    fi
  done
done
if [ ${#differ[@]} -gt 0 ]; then
  fail "${#differ[@]} of $count packages differ when built again (${differ[*]}); the second build: $second"
fi
[ -n "${BREVIX_REPRODUCIBLE_KEEP:-}" ] || rm -rf "$out/reproducible"
say "ok: the $count packages (.deb and .ddeb of ${archs[*]}) are the same bytes when built again elsewhere, TZ=$zone, LC_ALL=$locale, umask $mask (second build: $built s; in all $((SECONDS - started)) s)"
