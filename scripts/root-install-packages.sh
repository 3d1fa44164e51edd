#!/usr/bin/env bash
# Installs .deb files into a mounted armhf root with dpkg inside it, as an
# administrator does (nothing is fetched: the root holds their dependencies).
# Prints dpkg's output only when it fails.
# Usage: scripts/root-install-packages.sh ROOT DEB...
set -euo pipefail
root=$1
shift
inbox=/tmp/brevix-packages
mkdir -p "$root$inbox"
names=()
for deb in "$@"; do
  cp "$deb" "$root$inbox/"
  names+=("$inbox/$(basename "$deb")")
done
if ! log=$(chroot "$root" dpkg -i "${names[@]}" 2>&1); then
  echo "$log" >&2
  echo "root-install-packages: dpkg -i failed in $root" >&2
  exit 1
fi
rm -rf "${root:?}$inbox"
