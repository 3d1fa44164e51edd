#!/usr/bin/env bash
# Prints the folder of a Debian 12 armhf root (minbase plus PACKAGES), built
# with debootstrap from this machine's Debian mirror and run through qemu's
# ARM handler. The root is cached on the machine, keyed by its package list:
# a second call with the same list prints the cached folder at once. The
# cached root is never changed; callers work on a copy or an overlay.
#
# Usage: tests/system/arm-root.sh NAME [--prepare SCRIPT] PACKAGE...   (as root)
# NAME tells the roots of different uses apart: building a root of NAME
# removes that NAME's roots of other package lists. SCRIPT, given the root's
# folder, runs after the packages are unpacked and before they are set up
# (configuration that their set-up reads); it is part of the key.
# BREVIX_ROOT_CACHE sets the cache folder (default /var/cache/brevix/roots);
# BREVIX_DEBIAN_MIRROR the mirror (default: the one apt uses for bookworm).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
suite=bookworm
cache=${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}

[ $# -ge 2 ] || { echo "usage: $0 NAME [--prepare SCRIPT] PACKAGE..." >&2; exit 2; }
"$top/scripts/deps.sh" arm-root >&2
"$top/tests/system/binfmt-arm.sh" >&2

name=$1
shift
prepare=""
if [ "$1" = --prepare ]; then
  prepare=$(realpath "$2")
  shift 2
fi
packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
key=$( (printf 'armhf %s minbase %s\n' "$suite" "$packages"
        [ -z "$prepare" ] || cat "$prepare") | sha256sum | cut -c1-16)
root=$cache/$name-armhf-$suite-$key
# One build of a root at a time on the machine: a second caller waits for it
# and takes the cached root.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$root.ready" ]; then
  echo "$root"
  exit 0
fi

mirror=$("$top/tests/system/debian-mirror.sh" "$suite")
echo "arm-root: building the armhf root ($packages) from $mirror" >&2
rm -rf "$root.tmp"
start=$SECONDS
# Both stages from here: the second runs in the root through qemu's handler.
if ! { debootstrap --foreign --arch=armhf --variant=minbase --include="$packages" "$suite" \
         "$root.tmp" "$mirror" &&
       { [ -z "$prepare" ] || "$prepare" "$root.tmp"; } &&
       chroot "$root.tmp" /debootstrap/debootstrap --second-stage; } >"$root.log" 2>&1; then
  tail -n 30 "$root.log" >&2
  echo "arm-root: debootstrap failed; log: $root.log" >&2
  exit 1
fi
# Downloaded packages are not part of the root.
rm -rf "$root.tmp"/var/cache/apt/archives/*.deb
# The roots of other package lists are out of date.
for old in "$cache/$name"-armhf-$suite-*.ready; do
  [ -e "$old" ] || continue
  rm -rf "${old%.ready}" "$old" "${old%.ready}.log"
done
rm -rf "$root"
mv "$root.tmp" "$root"
printf '%s\n' "$packages" >"$root.ready"
echo "arm-root: built in $((SECONDS - start)) s" >&2
echo "$root"
