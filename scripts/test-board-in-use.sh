#!/usr/bin/env bash
# The board command on a board in real use (tests/system/board-in-use.sh): a
# native Debian 12 root with its own video service, a web server that
# serves other programs, the integrator's settings and kept configuration,
# driven over SSH in a namespace of its own; a whole run, a refused host
# key, a run stopped with TERM, a killed run and the next, a refused
# upgrade, and the board without its own video service, each leaving the
# board as it was.
#
# Usage: scripts/test-board-in-use.sh [--packages DIR]   (as root)
#   --packages DIR  the native .deb files (default out/packages/native,
#                   built when they are not there)
# The board's root is cached in /var/cache/brevix/roots/ (BREVIX_ROOT_CACHE).
set -euo pipefail
exec "$(dirname "$0")/../tests/system/board-in-use.sh" "$@"
