#!/usr/bin/env bash
# Prints the folder of a native Debian 12 root that is a board in real use,
# for tests/system/board-in-use.sh: built once with debootstrap from this
# machine's Debian mirror and cached (keyed by this file), never changed
# afterwards (the test runs it on an overlay). What the board holds:
#   - openssh-server, lighttpd, curl, procps; lighttpd with Debian's 10-cgi
#     enabled, another program's CGI (/usr/lib/cgi-bin/other-app), a page of
#     its own (/var/www/html/own-page.html) and the integrator's settings in
#     conf-enabled/90-integrator.conf (server.bind = "127.0.0.1");
#   - its own video service, camera-video-service, which provides and
#     conflicts with velquor-video-service;
#   - rsyslog removed with its changed configuration kept (state rc);
#   - curl at a version below its candidate (the same package rebuilt with
#     a lower version);
#   - apt on a local repository (/var/local/board-repo) of the packages that
#     the tests' dependencies and the project's packages need, the board's
#     only source: the board is offline. Its other packages: hello (what
#     unattended-upgrades installs during a run, say) and the integrator's
#     camera-debug-tools, which depends on binutils;
#   - a second repository, not in apt's sources (the test adds it:
#     /var/local/board-security, "security updates pending"), with libc6
#     and libc6-dbg at a version above the installed libc6;
#   - a local user, tech, and files of root's own in its home
#     (/root/notes.txt).
# Nothing starts while it is built (a policy-rc.d refuses every start and
# is removed at the end).
#
# Usage: tests/system/board-in-use-root.sh   (as root)
# BREVIX_ROOT_CACHE sets the cache folder (default /var/cache/brevix/roots).
set -euo pipefail
say_prefix=board-in-use-root
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
# The build's mounts in the root are its own.
own_mount_namespace "$@"
suite=bookworm
cache=${BREVIX_ROOT_CACHE:-/var/cache/brevix/roots}
arch=$(dpkg --print-architecture)
"$top/scripts/deps.sh" board-in-use >&2

key=$(sha256sum "$0" | cut -c1-16)
root=$cache/board-in-use-$arch-$suite-$key
tmp=$root.tmp
in_root() { chroot "$tmp" env DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
# build: the board's root in tmp (cached_root's folder).
build() {
  debootstrap --foreign --variant=minbase --include=openssh-server,lighttpd,curl,procps,rsyslog \
    "$suite" "$tmp" "$mirror"
  printf '#!/bin/sh\nexit 101\n' >"$tmp/usr/sbin/policy-rc.d"
  chmod +x "$tmp/usr/sbin/policy-rc.d"
  chroot "$tmp" /debootstrap/debootstrap --second-stage
  mount -t proc proc "$tmp/proc"
  trap 'umount "$tmp/proc" 2>/dev/null || true' EXIT

  # The repository: what the tests' dependencies and the project's packages
  # would add, and the candidates of what the board has at other versions.
  local repo=/var/local/board-repo
  mkdir -p "$tmp$repo"
  echo "deb $mirror $suite main" >"$tmp/etc/apt/sources.list"
  in_root apt-get update -q
  in_root apt-get install -q -y --download-only --no-install-recommends \
    -o Dir::Cache::archives="$repo" \
    dbus valgrind libc6-dbg binutils libxml2-utils libglib2.0-0 adduser
  (cd "$tmp$repo" && in_root sh -c "cd $repo && apt-get download -q curl rsyslog hello")
  # The integrator's debugging tools, which need binutils.
  local tools=$tmp.camera-debug-tools
  mkdir -p "$tools/DEBIAN" "$tools/usr/share/doc/camera-debug-tools"
  cat >"$tools/DEBIAN/control" <<'CONTROL'
Package: camera-debug-tools
Version: 1.0-1
Architecture: all
Maintainer: Camera Integrator <integrator@example.org>
Depends: binutils
Description: the camera integrator's debugging tools
 Reads the camera's core files with binutils.
CONTROL
  echo 'The integrator'"'"'s tools.' >"$tools/usr/share/doc/camera-debug-tools/README"
  dpkg-deb -b --root-owner-group "$tools" "$tmp$repo/camera-debug-tools_1.0-1_all.deb"
  rm -rf "$tools"
  # Security updates pending: libc6 and libc6-dbg above the installed libc6,
  # libc6-dbg at that version alone.
  local security=/var/local/board-security libc version
  mkdir -p "$tmp$security"
  for libc in libc6 libc6-dbg; do
    (cd "$tmp$security" && in_root sh -c "cd $security && apt-get download -q $libc")
    version=$(dpkg-deb -f "$tmp$security/${libc}_"*.deb Version)
    dpkg-deb -R "$tmp$security/${libc}_"*.deb "$tmp.$libc"
    rm -f "$tmp$security/${libc}_"*.deb
    sed -i "s/^Version: .*/Version: $version+security1/; s/(= $version)/(= $version+security1)/" \
      "$tmp.$libc/DEBIAN/control"
    dpkg-deb -b "$tmp.$libc" "$tmp$security/${libc}_$version+security1_$arch.deb"
    rm -rf "$tmp.$libc"
  done
  (cd "$tmp$security" && apt-ftparchive packages . >Packages)
  rm -rf "$tmp$repo/partial" "$tmp$repo/lock"
  (cd "$tmp$repo" && apt-ftparchive packages . >Packages)
  echo "deb [trusted=yes] file:$repo ./" >"$tmp/etc/apt/sources.list"
  rm -rf "$tmp"/var/lib/apt/lists/*
  in_root apt-get update -q
  rm -rf "$tmp"/var/cache/apt/archives/*.deb

  # Its own video service.
  local pkg=$tmp.camera-video-service
  mkdir -p "$pkg/DEBIAN" "$pkg/usr/sbin" "$pkg/etc/camera"
  cat >"$pkg/DEBIAN/control" <<'CONTROL'
Package: camera-video-service
Version: 2.1-1
Architecture: all
Maintainer: Camera Integrator <integrator@example.org>
Provides: velquor-video-service
Conflicts: velquor-video-service
Replaces: velquor-video-service
Description: the camera's own video service
 Owns the camera's video channels.
CONTROL
  echo /etc/camera/video.conf >"$pkg/DEBIAN/conffiles"
  echo 'channels = 2' >"$pkg/etc/camera/video.conf"
  printf '#!/bin/sh\n# The camera'"'"'s video service: runs until stopped.\nexec sleep infinity\n' \
    >"$pkg/usr/sbin/camera-video-service"
  chmod 755 "$pkg/usr/sbin/camera-video-service"
  dpkg-deb -b --root-owner-group "$pkg" "$tmp/tmp/camera-video-service.deb"
  rm -rf "$pkg"

  # curl below its candidate.
  local candidate old=$tmp.curl-old
  candidate=$(in_root dpkg-query -W -f '${Version}' curl)
  dpkg-deb -R "$tmp$repo/curl_"*.deb "$old"
  sed -i "s/^Version: .*/Version: $candidate~integrator1/" "$old/DEBIAN/control"
  dpkg-deb -b "$old" "$tmp/tmp/curl-old.deb"
  rm -rf "$old"
  in_root dpkg -i /tmp/camera-video-service.deb /tmp/curl-old.deb
  rm -f "$tmp"/tmp/*.deb

  # rsyslog removed, its changed configuration kept.
  echo '# the integrator: everything to the camera log server too' >>"$tmp/etc/rsyslog.conf"
  in_root dpkg -r rsyslog

  # lighttpd: 10-cgi, another program's CGI, a page, the integrator's bind.
  in_root lighty-enable-mod cgi
  cat >"$tmp/etc/lighttpd/conf-available/90-integrator.conf" <<'CONF'
# The camera's web interface answers on the loopback interface only.
server.bind = "127.0.0.1"
CONF
  ln -s ../conf-available/90-integrator.conf "$tmp/etc/lighttpd/conf-enabled/90-integrator.conf"
  mkdir -p "$tmp/usr/lib/cgi-bin"
  printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nother-app: ok\\n"\n' >"$tmp/usr/lib/cgi-bin/other-app"
  chmod 755 "$tmp/usr/lib/cgi-bin/other-app"
  echo '<html><body>The camera'"'"'s own page.</body></html>' >"$tmp/var/www/html/own-page.html"
  in_root /usr/sbin/lighttpd -tt -f /etc/lighttpd/lighttpd.conf

  # Root logs in by key (the test adds its own at each run), and keeps
  # notes in its home; a local user of the board.
  mkdir -p "$tmp/root/.ssh"
  chmod 700 "$tmp/root/.ssh"
  echo 'The camera in room 4: firmware 2.1, lens replaced in March.' >"$tmp/root/notes.txt"
  in_root useradd --create-home --shell /bin/sh tech
  rm -f "$tmp/usr/sbin/policy-rc.d"
  umount "$tmp/proc"
  trap - EXIT
}
mirror=$("$top/tests/system/debian-mirror.sh" "$suite")
# One build of it at a time; the other roots have their own lock.
cached_root "$root" "$cache/.lock-board-in-use" "the board's root from $mirror" build
