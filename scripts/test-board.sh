#!/usr/bin/env bash
# The DEP-8 tests of debian/tests on a board over SSH, in one command: the
# board's packages of this tree's version (built into out/packages when
# they are not there), installed on the board once with the tests'
# dependencies (from its apt: already installed, or from its mirror), then
# every test by autopkgtest's plain SSH backend on a copy of the tree that
# autopkgtest takes as built (an empty debian/files: nothing is built on
# the board, and no dpkg-dev is installed there). The packages are given to
# apt once rather than to autopkgtest, which would install them again
# before each test; the tests leave the board as they found it, so each
# runs on the system of the one before.
#
# The exit status is 0 when every test passed but for the skips that the
# board is allowed (boot, without --reboot), 1 otherwise. Afterwards every
# package that the run added to the board is purged again (unless --keep);
# the last line says what the run left installed on the board.
#
# Usage: scripts/test-board.sh HOST[:PORT] [--user USER] [--key KEY]
#          [--known-hosts FILE] [--reboot] [--keep] [--packages DIR] [--rebuild]
#          [-- AUTOPKGTEST_OPTION...]
#   --user USER         the SSH login (default root; another user needs
#                       sudo without a password)
#   --key KEY           the SSH key of that login
#   --known-hosts FILE  the board's host key is checked against FILE alone
#                       (default: ssh's own known hosts)
#   --reboot            boot may reboot the board (it skips without)
#   --keep              leave the packages and dependencies installed
#   --packages DIR      the .deb files (default out/packages/ARCH)
#   --rebuild           build the packages even when out/packages has them
# autopkgtest's log and summary and the install's log go to out/test-board/.
set -euo pipefail
say_prefix=test-board
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"

usage() { sed -n 's/^# \{0,1\}//; /^Usage:/,/^autopkgtest/p' "$0" >&2; exit 2; }
[ $# -ge 1 ] && [ "${1#-}" = "$1" ] || usage
target=$1
shift
host=$target port=22
case $target in *:*) host=${target%:*} port=${target##*:} ;; esac
user=root key="" known_hosts="" reboot="" keep="" packages="" rebuild=""
autopkgtest_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --user) user=$2; shift 2 ;;
    --key) key=$(realpath "$2"); shift 2 ;;
    --known-hosts) known_hosts=$(realpath "$2"); shift 2 ;;
    --reboot) reboot=yes; shift ;;
    --keep) keep=yes; shift ;;
    --packages) packages=$(realpath "$2"); shift 2 ;;
    --rebuild) rebuild=yes; shift ;;
    --) shift; autopkgtest_options=("$@"); break ;;
    *) usage ;;
  esac
done
cd "$top"
started=$SECONDS
names=(brevix-list-profiles brevix-video-service-sim brevix-tests)

ssh_options=(-o BatchMode=yes -o ConnectTimeout=10 -o ServerAliveInterval=10 -o ServerAliveCountMax=3)
[ -z "$known_hosts" ] ||
  ssh_options+=(-o "UserKnownHostsFile=$known_hosts" -o StrictHostKeyChecking=yes)
# board COMMAND: the shell command line COMMAND on the board, as the login;
# ended (status 124) when it has not within board_seconds (default 120).
board() {
  timeout "${board_seconds:-120}" \
    ssh -q "${ssh_options[@]}" ${key:+-i "$key"} -p "$port" -l "$user" "$host" "$1"
}
# installed_packages: the board's installed packages, one a line, sorted.
installed_packages() {
  board "dpkg-query -W -f='\${db:Status-Abbrev} \${binary:Package}\n'" | awk '$1 == "ii" { print $2 }' | sort
}

arch=$(board 'dpkg --print-architecture') ||
  fail "$user@$host:$port does not let us in over SSH (or has no dpkg)"
as_root=""
if [ "$(board 'id -u')" != 0 ]; then
  board 'sudo -n true' 2>/dev/null || fail "$user on $host is not root and has no sudo without a password"
  as_root="sudo -n "
fi
say "board: $user@$host:$port, $arch"

# ---- The packages of this tree's version for the board's architecture.
if [ -z "$packages" ]; then
  case $arch in
    armhf) build_archs=armhf packages=$top/out/packages/armhf ;;
    "$(dpkg --print-architecture)") build_archs=native packages=$top/out/packages/native ;;
    *) fail "no build here for the board's architecture $arch (armhf, or this host's)" ;;
  esac
  have=yes
  for name in "${names[@]}"; do
    [ -f "$packages/${name}_$(tree_version | sed 's/^[0-9]*://')_$arch.deb" ] || have=""
  done
  if [ -z "$have" ] || [ -n "$rebuild" ]; then
    BREVIX_PACKAGE_ARCHS=$build_archs scripts/build-packages.sh "$top/out/packages" >&2 ||
      fail "the packages' build"
  else
    say "packages: those of out/packages/$(basename "$packages") (--rebuild builds them again)"
  fi
fi
debs=()
for name in "${names[@]}"; do
  debs+=("$(package_file "$packages" "$name" "$arch")") || exit 1
done
# The tests' dependencies, from the tests' own list.
mapfile -t test_deps < <(sed -n 's/^Depends: *//p' debian/tests/control | tr ',' '\n' |
  sed 's/^ *//; s/ *$//' | grep -v '^brevix-' | grep . | sort -u)

out=$top/out/test-board
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-test-board.XXXXXX")
installed_packages >"$out/before"
inbox=""

# At the end, pass or fail: what the run added is purged (unless --keep),
# and the last line says what is left of it.
finish() {
  local status=$? added left
  rm -rf "$work"
  [ -z "$inbox" ] || board "rm -rf '$inbox'" || true
  if ! installed_packages >"$out/after"; then
    say "left on $host: unknown (the board did not answer)"
    exit "$status"
  fi
  mapfile -t added < <(comm -13 "$out/before" "$out/after")
  if [ ${#added[@]} -gt 0 ] && [ -z "$keep" ]; then
    board_seconds=900 board "${as_root}env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ${added[*]}" \
      >"$out/purge.log" 2>&1 ||
      { tail -n 20 "$out/purge.log" >&2; say "the purge failed; log: $out/purge.log"; status=1; }
    installed_packages >"$out/after" || true
  fi
  mapfile -t left < <(comm -13 "$out/before" "$out/after")
  if [ ${#left[@]} -eq 0 ]; then
    say "left on $host: nothing of the run$([ ${#added[@]} -eq 0 ] || echo " (the ${#added[@]} packages that it added, purged again)")"
  else
    say "left installed on $host: ${#left[@]} packages that the run added: ${left[*]}"
  fi
  exit "$status"
}
trap finish EXIT

# ---- The packages and the tests' dependencies, installed once.
inbox=$(board 'mktemp -d /tmp/brevix-board.XXXXXX')
files=()
for deb in "${debs[@]}"; do
  board "cat >'$inbox/$(basename "$deb")'" <"$deb"
  files+=("./$(basename "$deb")")
done
phase=$SECONDS
board_seconds=900 board "cd '$inbox' && ${as_root}env DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${files[*]} ${test_deps[*]}" \
  >"$out/install.log" 2>&1 ||
  { tail -n 30 "$out/install.log" >&2; fail "apt-get install on $host; log: $out/install.log"; }
say "installed $(for deb in "${debs[@]}"; do basename "$deb"; done | paste -sd' ') with the tests' dependencies ($((SECONDS - phase)) s)"

# ---- Every test, by autopkgtest's plain SSH backend.
autopkgtest_source "$work/source"
virt=(ssh -H "$host" -p "$port" -l "$user")
[ -z "$key" ] || virt+=(-i "$key")
[ -z "$known_hosts" ] ||
  virt+=("--options=-o UserKnownHostsFile=$known_hosts -o StrictHostKeyChecking=yes")
[ -z "$reboot" ] || virt+=(--reboot --capability isolation-machine)
phase=$SECONDS
status=0
# A test, or its preparation, that hangs fails within the bound instead of
# holding the run.
autopkgtest --timeout-test=900 --timeout-install=900 --output-dir "$out/results" --summary-file "$out/summary" \
  "${autopkgtest_options[@]}" "$work/source/" -- "${virt[@]}" >"$out/autopkgtest.log" 2>&1 ||
  status=$?
autopkgtest_report "$out"
say "autopkgtest took $((SECONDS - phase)) s"

# Without --reboot, boot is skipped, and that is all that may be.
allowed=" "
[ -n "$reboot" ] || allowed=" boot "
not_passed=$(awk -v allowed="$allowed" '$2 != "PASS" && !($2 == "SKIP" && index(allowed, " " $1 " ")) { print $1 }' \
  "$out/summary" 2>/dev/null | paste -sd' ')
case $status in
  0|2) [ -z "$not_passed" ] ||
         fail "not passed on $host: $not_passed; log: $out/autopkgtest.log" ;;
  *) grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
     fail "autopkgtest exit status $status${not_passed:+ (not passed: $not_passed)}; log: $out/autopkgtest.log" ;;
esac
say "every test passed$([ -n "$reboot" ] || echo ' but boot (skipped: no --reboot)') in $((SECONDS - started)) s"
