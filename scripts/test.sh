#!/usr/bin/env bash
# Checks the docs' links, then builds everything and runs every test: the
# suite natively, the hardening check, memcheck on every request path, the
# suite under ASan and UBSan, a minute of each fuzzer, the suite for 32-bit
# ARM under qemu, the Debian packages for both architectures with lintian and
# piuparts, and the system tests of the armhf packages: on an armhf root, the
# DEP-8 tests of debian/tests by autopkgtest on an armhf root and on the
# emulated camera, and the packages' lifecycle (install, upgrade, removal) on
# the running emulated camera. Installs what each step needs when it is
# missing.
#
# Usage: scripts/test.sh
# For a quicker run while developing, skip steps with 0:
#   BREVIX_MEMCHECK=0 BREVIX_SANITIZED=0 BREVIX_FUZZ=0 BREVIX_ARM=0 \
#   BREVIX_PACKAGES=0 BREVIX_PIUPARTS=0 BREVIX_ARM_ROOT=0 BREVIX_AUTOPKGTEST_ROOT=0 \
#   BREVIX_AUTOPKGTEST_CAMERA=0 BREVIX_LIFECYCLE=0 scripts/test.sh
# BREVIX_FUZZ_SECONDS sets the time of each fuzzer (default 60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { echo; echo "=== $*"; }

step "the docs' links"
scripts/check-doc-links.sh

step "native suite"
scripts/deps.sh valgrind  # the suite counts one request's instructions with callgrind
cmake --preset default
cmake --build build -j "$(nproc)"
ctest --preset default -j "$(nproc)"

step "hardening of the built CGI"
scripts/check_hardening.sh build/list_profiles

if [ "${BREVIX_MEMCHECK:-1}" != 0 ]; then
  step "memcheck on every request path"
  scripts/memcheck.sh build
fi
if [ "${BREVIX_SANITIZED:-1}" != 0 ]; then
  step "suite under AddressSanitizer and UndefinedBehaviorSanitizer"
  scripts/test_sanitized.sh
fi
if [ "${BREVIX_FUZZ:-1}" != 0 ]; then
  step "fuzzers"
  scripts/fuzz.sh "${BREVIX_FUZZ_SECONDS:-60}"
fi
if [ "${BREVIX_ARM:-1}" != 0 ]; then
  step "suite for 32-bit ARM under qemu"
  scripts/test-arm.sh
fi
package_args=()
piuparts_args=()
if [ "${BREVIX_PACKAGES:-1}" != 0 ]; then
  step "Debian packages, native (the suite in dh_auto_test) and armhf; lintian"
  scripts/build-packages.sh out/packages
  package_args=(--packages out/packages/armhf)
  piuparts_args=(out/packages/native)
fi
if [ "${BREVIX_PIUPARTS:-1}" != 0 ]; then
  step "piuparts on the native packages"
  scripts/piuparts.sh "${piuparts_args[@]}"
fi
if [ "${BREVIX_ARM_ROOT:-1}" != 0 ]; then
  step "system test of the armhf packages on an armhf root"
  scripts/test-arm-root.sh "${package_args[@]}"
fi
if [ "${BREVIX_AUTOPKGTEST_ROOT:-1}" != 0 ]; then
  step "DEP-8 tests of the armhf packages by autopkgtest on an armhf root"
  scripts/test-autopkgtest-root.sh "${package_args[@]}"
fi
if [ "${BREVIX_AUTOPKGTEST_CAMERA:-1}" != 0 ]; then
  step "DEP-8 tests of the armhf packages by autopkgtest on the emulated camera"
  scripts/test-autopkgtest-camera.sh "${package_args[@]}"
fi
if [ "${BREVIX_LIFECYCLE:-1}" != 0 ]; then
  step "lifecycle of the packages on the running emulated camera"
  scripts/test-lifecycle.sh "${package_args[@]}"
fi
step "every test passed"
