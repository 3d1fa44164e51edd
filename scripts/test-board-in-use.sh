#!/usr/bin/env bash
# The board command on a board that others use while it runs
# (tests/system/board-in-use.sh): a native Debian 12 root with its own video
# service, a web server that serves other programs, the integrator's
# settings and kept configuration, a local user and root's own files,
# driven over SSH in a namespace of its own; a whole run while another
# session installs and upgrades packages and the local user makes files of
# autopkgtest's names, a refused host key, runs stopped with TERM and INT, a
# killed run and the next after the administrator's install, a refused
# upgrade and --accept-changes, pending security updates, and every test
# but boot, each leaving the board as the board and its users left it.
#
# Usage: scripts/test-board-in-use.sh [--packages DIR]   (as root)
#   --packages DIR  the native .deb files (default out/packages/native,
#                   built when they are not there)
# The board's root is cached in /var/cache/brevix/roots/ (BREVIX_ROOT_CACHE).
set -euo pipefail
exec "$(dirname "$0")/../tests/system/board-in-use.sh" "$@"
