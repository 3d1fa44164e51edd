#!/usr/bin/env bash
# Installs the Debian 12 packages that building, serving and testing need,
# when they are missing. Usage: scripts/deps.sh [extra package ...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config libglib2.0-dev
  libgtest-dev googletest
  lighttpd curl
  dbus-daemon
  libxml2-utils
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
$sudo apt-get "${apt_opts[@]}" update
$sudo apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
