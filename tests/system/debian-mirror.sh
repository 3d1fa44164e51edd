#!/usr/bin/env bash
# Prints the Debian mirror that this machine's apt takes SUITE from (its
# package lists), for debootstrap; BREVIX_DEBIAN_MIRROR, when set, wins,
# and deb.debian.org is the last resort.
# Usage: tests/system/debian-mirror.sh SUITE
set -euo pipefail
suite=${1:?usage: tests/system/debian-mirror.sh SUITE}
mirror=${BREVIX_DEBIAN_MIRROR:-$(apt-get indextargets --format '$(ORIGIN)|$(CODENAME)|$(REPO_URI)' |
                                 awk -F'|' -v s="$suite" '$1 == "Debian" && $2 == s { print $3; exit }')}
echo "${mirror:-http://deb.debian.org/debian/}"
