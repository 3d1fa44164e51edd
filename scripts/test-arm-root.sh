#!/usr/bin/env bash
# The system test on the camera's userland: a Debian 12 armhf root (cached,
# tests/system/arm-root.sh) run through qemu's ARM handler, with the project's
# armhf packages. Inside it, as Debian's units start them: the syslog
# daemon, the system bus with its stock configuration and the package's
# policy, the simulator as the video service (user brevix-video). The web
# servers are purged from the root, and each web server page's commands
# (the fenced block marked "<!-- arm-root: NAME -->" in docs/nginx.md,
# docs/lighttpd.md, docs/apache.md twice: event with mod_cgid, prefork with
# mod_cgi; docs/busybox-httpd.md) run in it as they stand: they install the
# web server and the package with apt and set the server up on port 80.
#
# Checks from the host over 127.0.0.1, the same for each web server
# (tests/system/http-checks.sh): the profile list and the error-40 document
# byte for byte with their content type, POSTs with a body, the served schema
# (and xmllint validates the served documents against it), nothing else
# served, a load round with every body compared; and every process of the
# program seen during them runs as www-data. For lighttpd, the system-log
# line of the missing profile table in the syslog daemon's files. Checks
# inside the root: the settings client on the system bus as www-data (count,
# read, a write that the simulator receives) and as a user that the policy
# does not name (the bus refuses the write, the read gives null). The
# administrator's disabling of the Apache configuration holds across a
# reinstallation. Then dpkg --purge of both packages leaves none of their
# files, lighttpd still starts and Apache accepts what remains; and a first
# installation beside lighttpd and Apache enables the snippet and the Apache
# configuration.
#
# Every process it starts runs in a PID namespace of its own, so none
# outlives the run, pass or fail; the mounts live in a mount namespace, and
# the ports in a network namespace, port 80 among them
# (tests/system/namespace.sh). The checks are tests/system/arm-root-checks.sh.
#
# Usage: scripts/test-arm-root.sh [--packages DIR]   (as root)
#   --packages DIR  the armhf .deb files to install (default: built now)
# BREVIX_LOAD_SECONDS (default 10) and BREVIX_LOAD_CONNECTIONS (default 16)
# size each web server's load round (tests/system/http-checks.sh).
set -euo pipefail
say_prefix=arm-root
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"

start_system_test "debootstrap, chroot, mounts and namespaces" "$@"
armhf_packages brevix-list-profiles brevix-video-service-sim
scripts/deps.sh arm-root
# Test programs: the build that has no profile table and the settings
# client's driver for the root, the web client for the host.
cmake --preset armhf >/dev/null
cmake --build build-armhf -j "$(nproc)" --target list_profiles_no_profiles video_client_driver
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target http_check

root_cache=${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}
root=$(tests/system/arm-root.sh arm-root --prepare tests/system/arm-root-policy.sh \
         lighttpd apache2 nginx fcgiwrap busybox curl dbus rsyslog libglib2.0-0 adduser)
# The web servers and curl that the pages install, at the root's versions,
# and spawn-fcgi, which the root lacks: downloaded once next to the cached roots,
# indexed for apt (the checks purge the servers, and each page's commands
# install its server from there).
web_debs=$root_cache/arm-root-web-servers
web_packages=(spawn-fcgi:armhf)
web_files=()
for name in lighttpd apache2 nginx fcgiwrap busybox curl; do
  version=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' "$name")
  web_packages+=("$name:armhf=$version")
  web_files+=("${name}_${version//:/%3a}_armhf.deb")
done
# Fetched anew (in place of those of another root) only when one is missing:
# the cached root keeps its versions after the mirror has moved on.
cached=1
for file in "${web_files[@]}"; do [ -f "$web_debs/$file" ] || cached=0; done
compgen -G "$web_debs/spawn-fcgi_*_armhf.deb" >/dev/null || cached=0
if [ "$cached" = 0 ]; then
  rm -rf "$web_debs" && mkdir -p "$web_debs"
  (cd "$web_debs" && apt-get -q download -o APT::Sandbox::User=root "${web_packages[@]}" >/dev/null) ||
    fail "apt-get download ${web_packages[*]}: the root's web servers at its versions, from this machine's armhf package lists"
fi
(cd "$web_debs" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-arm-root.XXXXXX")
# The namespaces' checks end (their PID namespace with them) before the
# folder that they work in goes.
trap 'trap "" INT TERM HUP; end_children 10; rm -rf "$work"' EXIT
status=0
tests/system/namespace.sh --pid --net tests/system/arm-root-checks.sh "$root" "$work" "$web_debs" \
  "${debs[@]}" || status=$?
exit "$status"
