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
say_prefix=arm-root
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
suite=bookworm
cache=${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}

[ $# -ge 2 ] || { echo "usage: $0 NAME [--prepare SCRIPT] PACKAGE..." >&2; exit 2; }
"$top/scripts/deps.sh" arm-root >&2
"$top/tests/system/binfmt-arm.sh" >&2
# The second stage's mounts in the root are this build's own (after the
# handler's set-up, which the caller's namespace keeps).
own_mount_namespace "$@"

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

# build DIR: the root in DIR, both stages from here: the second runs in the
# root through qemu's handler; downloaded packages are not part of it.
build() {
  local dir=$1
  debootstrap --foreign --arch=armhf --variant=minbase --include="$packages" "$suite" "$dir" "$mirror"
  [ -z "$prepare" ] || "$prepare" "$dir"
  chroot "$dir" /debootstrap/debootstrap --second-stage
  rm -rf "$dir"/var/cache/apt/archives/*.deb
}
mirror=$("$top/tests/system/debian-mirror.sh" "$suite")
# One build of a root at a time on the machine: a second caller waits for it
# and takes the cached root.
cached_root "$cache/$name-armhf-$suite-$key" "$cache/.lock" "the armhf root ($packages) from $mirror" build
