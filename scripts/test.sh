#!/usr/bin/env bash
# Builds everything and runs every test. Usage: scripts/test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/deps.sh
cmake --preset default
cmake --build build -j "$(nproc)"
ctest --preset default -j "$(nproc)"
