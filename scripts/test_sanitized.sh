#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the
# asan preset) and runs the whole test suite there, leak detection on, GLib's
# allocations included. The programs that the tests start are sanitized too;
# a report on their standard error or their exit status fails the test that
# started them.
# Usage: scripts/test_sanitized.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/deps.sh sanitizers
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1
# GLib's slice allocator hides what it hands out (a GError, a GVariant) from
# the leak checker; every allocation then comes from malloc, and is cleared
# when freed.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
cmake --preset asan
cmake --build build-asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"
