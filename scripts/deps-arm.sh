#!/usr/bin/env bash
# Installs what the armhf build and its tests need, when missing: Debian's
# cross compiler, the armhf GLib and GoogleTest (multiarch), and qemu's
# user-mode emulator. Usage: scripts/deps-arm.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The host's own tools (cmake, pkg-config, dbus-daemon, lighttpd, ...).
"$top/scripts/deps.sh"

packages=(
  g++-arm-linux-gnueabihf
  libglib2.0-dev:armhf
  libgtest-dev:armhf
  libstdc++6:armhf
)
# Either emulator will do; the static one also serves the armhf roots (binfmt).
command -v qemu-arm >/dev/null || command -v qemu-arm-static >/dev/null || packages+=(qemu-user-static)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

dpkg --print-foreign-architectures | grep -qx armhf || $sudo dpkg --add-architecture armhf

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y -q)
# The armhf package lists come with the first update after adding the architecture.
$sudo apt-get "${apt_opts[@]}" update
$sudo apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}"
