#!/usr/bin/env bash
# Cross-builds everything for 32-bit ARM (the armhf preset) and runs every
# test under qemu's user-mode emulator, checks the program's hardening, then
# prints the size of the stripped program and stages the CGI as a firmware
# recipe does (scripts/arm-recipe-stage.sh). Installs what it needs when
# missing. Usage: scripts/test-arm.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/deps.sh arm
cmake --preset armhf
cmake --build build-armhf -j "$(nproc)"
ctest --preset armhf -j "$(nproc)"
# The cross compiler must give the same hardening as the native one.
READELF=arm-linux-gnueabihf-readelf scripts/check_hardening.sh build-armhf/list_profiles
scripts/arm-size.sh build-armhf
scripts/arm-recipe-stage.sh
