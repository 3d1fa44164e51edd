#!/usr/bin/env bash
# Runs a script file in a new mount namespace, so that its mounts go with
# it. With --pid, also in a new PID namespace, of which the script is the
# first process: when it ends, the kernel ends every process left in it, so
# none outlives the run, pass or fail. The status is the script's.
# Usage: tests/system/namespace.sh [--pid] SCRIPT [ARG...]   (as root)
set -euo pipefail
flags=(--mount --fork)
if [ "${1:-}" = --pid ]; then
  flags+=(--pid --kill-child)
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--pid] SCRIPT [ARG...]" >&2; exit 2; }
exec unshare "${flags[@]}" bash "$@"
