#!/usr/bin/env bash
# Runs a script file in a new mount namespace, so that its mounts go with
# it. With --pid, also in a new PID namespace, of which the script is the
# first process: when it ends, the kernel ends every process left in it, so
# none outlives the run, pass or fail. With --net (after --pid, if both),
# also in a new network namespace with its loopback up: the script's ports,
# 80 among them, are its own. The status is the script's.
# Usage: tests/system/namespace.sh [--pid] [--net] SCRIPT [ARG...]   (as root)
set -euo pipefail
flags=(--mount --fork)
if [ "${1:-}" = --pid ]; then
  flags+=(--pid --kill-child)
  shift
fi
net=0
if [ "${1:-}" = --net ]; then
  flags+=(--net)
  net=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--pid] [--net] SCRIPT [ARG...]" >&2; exit 2; }
if [ "$net" = 1 ]; then
  exec unshare "${flags[@]}" bash -c 'ip link set lo up && exec bash "$@"' bash "$@"
fi
exec unshare "${flags[@]}" bash "$@"
