#!/usr/bin/env bash
# Installs the Debian 12 packages that the named commands and test steps
# need, when they are missing: one list below, one entry a command or step,
# so that a command run alone takes its part of the same list that the test
# command installs in one apt run before its first step.
#
# Usage: scripts/deps.sh NAME...   the packages of these entries
#        scripts/deps.sh --list NAME...   print them, one a line, install nothing
#        scripts/deps.sh --entries        the entries' names
#
# Two processes may call it at once, of one user or of two: the second
# waits for the first's apt run (BREVIX_DEPS_WAIT seconds, default 900) and
# then finds its packages there; the lock is /run/lock/brevix-deps.lock
# (BREVIX_DEPS_LOCK). Within a test run (BREVIX_DEPS_INSTALLED set by scripts/test.sh,
# after its one install), a package that is still missing is not installed:
# the step fails at once, naming itself and the package, since the list and
# what the steps use have drifted apart.
set -euo pipefail

# NAME: packages; @OTHER takes OTHER's too. The entry of a helper that
# several steps share (arm-root, camera-image, binfmt) is taken by theirs.
list='
build: build-essential cmake pkg-config libglib2.0-dev libgtest-dev googletest lighttpd curl dbus-daemon libxml2-utils python3
native: @build valgrind
as-user: @native
serve: @build
memcheck: valgrind
sanitizers: @build
bench: @build valgrind wrk gnuplot-nox
arm: @build g++-arm-linux-gnueabihf libglib2.0-dev:armhf libgtest-dev:armhf libstdc++6:armhf qemu-user-static
binfmt: qemu-user-static
packages-native: @build debhelper dpkg-dev lintian apache2-dev
packages: @packages-native @arm crossbuild-essential-armhf
reproducible: @packages locales
arm-root: @arm @binfmt debootstrap curl libxml2-utils iproute2 dpkg-dev
autopkgtest-root: @arm-root autopkgtest
camera-image: @arm-root qemu-system-arm qemu-utils e2fsprogs openssh-client
autopkgtest-camera: @camera-image autopkgtest
lifecycle: @camera-image @packages curl
camera: @camera-image
board: autopkgtest openssh-client git python3
board-on-camera: @board @camera-image
board-in-use: @board debootstrap apt-utils dpkg-dev iproute2
piuparts: @packages-native piuparts debootstrap
fuzzers: @build clang libclang-rt-14-dev
fresh-root: debootstrap git
'

entry_line() { printf '%s\n' "$list" | sed -n "s/^$1: //p"; }

# expand NAME: NAME's packages, @entries taken in, one a line.
expand() {
  local line word
  line=$(entry_line "$1")
  [ -n "$line" ] || {
    echo "deps: no entry '$1' in the list of scripts/deps.sh (entries: $(printf '%s\n' "$list" | sed -n 's/: .*//p' | paste -sd' '))" >&2
    return 1
  }
  for word in $line; do
    case $word in @*) expand "${word#@}" ;; *) echo "$word" ;; esac
  done
}

case ${1:-} in
  --entries) printf '%s\n' "$list" | sed -n 's/: .*//p'; exit 0 ;;
  --list) shift; list_only=yes ;;
  "") echo "usage: scripts/deps.sh NAME... (scripts/deps.sh --entries lists the names)" >&2; exit 2 ;;
  *) list_only="" ;;
esac

expanded=$(for name in "$@"; do expand "$name" || exit 1; done) || exit 1
mapfile -t packages < <(printf '%s\n' "$expanded" | sort -u)
if [ -n "$list_only" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -gt 0 ] || exit 0

if [ -n "${BREVIX_DEPS_INSTALLED:-}" ]; then
  step=${BREVIX_TEST_STEP#*/}
  echo "deps: the step '${step:-?}' needs ${missing[*]}, which the run's one install did not bring" \
       "(entries $*): the step's entry in scripts/deps.sh and what its scripts use have drifted apart" >&2
  exit 1
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps: ${missing[*]} missing, and installing needs root or sudo" >&2; exit 1; }
  sudo="sudo"
fi

# One apt run at a time: apt's lists lock refuses a second 'apt-get update'
# at once (DPkg::Lock::Timeout waits for dpkg's lock only), so callers queue
# here, and each looks again for what it lacks once it has the lock. Every
# user of the machine takes the same lock: the first caller makes it,
# readable by all whatever its umask, and every caller opens it read-only
# (all that flock needs), which neither another user's file mode nor
# fs.protected_regular refuses (that refuses an O_CREAT open of another
# user's file in a sticky folder such as /run/lock).
lock=${BREVIX_DEPS_LOCK:-/run/lock/brevix-deps.lock}
[ -e "$lock" ] || [ -w "${lock%/*}" ] || lock=${TMPDIR:-/tmp}/brevix-deps.lock
wait_seconds=${BREVIX_DEPS_WAIT:-900}
# noclobber: an exclusive create, which leaves a lock that another caller
# made just now as it is.
[ -e "$lock" ] || (umask 022 && set -C && : >"$lock") 2>/dev/null || true
exec 9<"$lock" || {
  echo "deps: cannot open the lock $lock for reading ($(stat -c 'owner %U, mode %a' "$lock" 2>&1))" >&2
  exit 1
}
if ! flock -n 9; then
  echo "deps: another install runs; waiting for it (at most $wait_seconds s)" >&2
  flock -w "$wait_seconds" 9 || {
    echo "deps: the other install still holds $lock after $wait_seconds s" >&2
    exit 1
  }
fi
mapfile -t missing < <(missing_packages)
[ ${#missing[@]} -gt 0 ] || exit 0

export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$' &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  # The armhf package lists come with the update after adding the architecture.
  $sudo dpkg --add-architecture armhf
fi
echo "Installing: ${missing[*]}" >&2
# An apt run of another program (not one of ours) may hold the lists' lock
# for a while: the update is tried again while that is why it fails, until
# the same bound.
deadline=$((SECONDS + wait_seconds))
update_log=$(mktemp)
trap 'rm -f "$update_log"' EXIT
until $sudo apt-get "${apt_opts[@]}" update 2>"$update_log" || { cat "$update_log" >&2; false; }; do
  grep -q 'Could not get lock' "$update_log" || { echo "deps: apt-get update failed" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "deps: apt's lists lock still held after $wait_seconds s" >&2; exit 1; }
  sleep 5
done
$sudo apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
