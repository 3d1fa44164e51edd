#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/deps.sh
cmake --preset default
cmake --build build -j "$(nproc)"
ctest --preset default -j "$(nproc)"

# The same suite for the camera's 32-bit ARM, under qemu (BREVIX_ARM=0 skips it).
[ "${BREVIX_ARM:-1}" = 0 ] || scripts/test-arm.sh
