#!/usr/bin/env bash
# The system test on the camera's userland: a Debian 12 armhf root (cached,
# scripts/arm-root.sh) run through qemu's ARM handler, with the project's
# armhf packages installed by dpkg. Inside it, as Debian's units start them:
# the syslog daemon, the system bus with its stock configuration and the
# package's policy, the simulator as the video service (user brevix-video),
# and lighttpd with the package's snippet enabled, as www-data.
#
# Checks from the host over 127.0.0.1: the profile list and the error-40
# document byte for byte with their content type, the served schema (and
# xmllint validates the served documents against it), nothing else served,
# a load round with every body compared, and the system-log line of the
# missing profile table in the syslog daemon's files. Checks inside the root:
# the settings client on the system bus as www-data (count, read, a write
# that the simulator receives) and as a user that the policy does not name
# (the bus refuses the write, the read gives null). Then dpkg --purge of
# both packages leaves none of their files, and lighttpd still starts.
#
# Every process it starts runs in a PID namespace of its own, so none
# outlives the run, pass or fail; the mounts live in a mount namespace.
#
# Usage: scripts/test-camera.sh [--packages DIR]   (as root)
#   --packages DIR  the armhf .deb files to install (default: built now)
# BREVIX_LOAD_SECONDS and BREVIX_LOAD_CONNECTIONS size the load round
# (scripts/camera-http-checks.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "camera-root: $*"; }
fail() { echo "camera-root: FAILED: $*" >&2; exit 1; }

if [ "${1:-}" != --in-namespace ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root (debootstrap, chroot, mounts and namespaces)"
    exit 0
  fi
  packages=""
  if [ "${1:-}" = --packages ]; then
    packages=$(realpath "$2")
  fi
  cd "$top"
  scripts/deps.sh curl libxml2-utils
  if [ -z "$packages" ]; then
    BREVIX_PACKAGE_ARCHS=armhf scripts/build-packages.sh "$top/out/packages"
    packages=$top/out/packages/armhf
  fi
  # Test programs: the build that has no profile table and the settings
  # client's driver for the root, the web client for the host.
  scripts/deps-arm.sh
  cmake --preset armhf >/dev/null
  cmake --build build-armhf -j "$(nproc)" --target list_profiles_no_profiles video_client_driver
  cmake --preset default >/dev/null
  cmake --build build -j "$(nproc)" --target http_check

  root=$(scripts/arm-root.sh camera-root lighttpd dbus rsyslog libglib2.0-0 adduser)
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-camera.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  status=0
  unshare --mount --pid --fork --kill-child "$0" --in-namespace "$root" "$work" "$packages" ||
    status=$?
  exit "$status"
fi

# ---- Inside the namespaces: this shell is the PID namespace's first
# process; when it ends, the kernel ends every process left in it.
root_lower=$2
work=$3
packages=$4
cd "$top"
r=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$r"
mount -t overlay overlay \
  -o "lowerdir=$root_lower,upperdir=$work/upper,workdir=$work/overlay-work" "$r"
mount -t proc proc "$r/proc"
# The root's syslog daemon reads the kernel's log; the host's is not its own.
mount --bind /dev/null "$r/proc/kmsg"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
for node in null zero full random urandom tty; do
  touch "$r/dev/$node"
  mount --bind "/dev/$node" "$r/dev/$node"
done
mkdir -p "$r/dev/pts" "$r/dev/shm"
ln -s /proc/self/fd "$r/dev/fd"

# (Processes started in the background call chroot itself, so that $! is
# the process that becomes the daemon.)
in_root() { chroot "$r" "$@"; }

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$what: not within $seconds s"
    sleep 0.1
  done
}

# ---- Install the packages as an administrator does.
debs=()
for deb in "$packages"/brevix-list-profiles_*_armhf.deb "$packages"/brevix-video-service-sim_*_armhf.deb; do
  [ -f "$deb" ] || fail "no package $deb"
  debs+=("$deb")
done
scripts/root-install-packages.sh "$r" "${debs[@]}" || fail "dpkg -i"
say "installed: $(for deb in "${debs[@]}"; do basename "$deb"; done | paste -sd' ')"
# What the packages own, to look for after the purge.
in_root dpkg-query -L brevix-list-profiles brevix-video-service-sim >"$work/package-files"
# A first install enables the snippet (the link that lighty-enable-mod makes).
[ -L "$r/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf" ] ||
  fail "the first install did not enable the snippet"

# ---- What the test adds to the root, and takes away before the purge.
tests=/usr/local/lib/brevix-test
test_files=(
  /usr/lib/cgi-bin/list_profiles_no_profiles
  "$tests"
  /etc/lighttpd/conf-enabled/99-brevix-test.conf
  /etc/rsyslog.d/99-brevix-test.conf
)
install -m 0755 build-armhf/tests/list_profiles_no_profiles "$r/usr/lib/cgi-bin/"
install -D -m 0755 build-armhf/tests/video_client_driver "$r$tests/video_client_driver"
install -m 0755 scripts/camera-client-checks.sh "$r$tests/"
cat >"$r/etc/lighttpd/conf-enabled/99-brevix-test.conf" <<'CONF'
$HTTP["url"] == "/cgi-bin/list_profiles_no_profiles.cgi" {
	alias.url = ( "/cgi-bin/list_profiles_no_profiles.cgi" => "/usr/lib/cgi-bin/list_profiles_no_profiles" )
	cgi.assign = ( "" => "" )
}
CONF
install -m 0644 tests/support/rsyslog-brevix-test.conf "$r/etc/rsyslog.d/99-brevix-test.conf"
# The only change to the stock web server configuration: it listens on a
# free port of 127.0.0.1 alone, not on port 80 of every address.
port=$(scripts/free-port.sh) || fail "no free port on 127.0.0.1"
sed -i -e "s/^server.port *= *80\$/server.port = $port/" \
  -e 's|^include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port$|server.bind = "127.0.0.1"|' \
  "$r/etc/lighttpd/lighttpd.conf"
grep -q "^server.port = $port\$" "$r/etc/lighttpd/lighttpd.conf" &&
  grep -q '^server.bind = "127.0.0.1"$' "$r/etc/lighttpd/lighttpd.conf" ||
  fail "the stock lighttpd.conf has changed: no port or IPv6 line to replace"

# ---- Start the system, each as its Debian unit starts it.
chroot "$r" /usr/sbin/rsyslogd -n -iNONE &
wait_for 30 "rsyslogd's /dev/log" test -S "$r/dev/log"
mkdir -p "$r/run/dbus"
chroot "$r" /usr/bin/dbus-daemon --system --nofork --nopidfile --syslog-only &
wait_for 30 "the system bus" test -S "$r/run/dbus/system_bus_socket"
mkdir -p "$r/run/brevix"
simulator_report=/run/brevix/simulator.out
chroot --userspec=brevix-video:brevix-video "$r" /usr/sbin/video_service_sim \
  >"$r$simulator_report" 2>&1 &
wait_for 30 "the simulator on the system bus" grep -qx ready "$r$simulator_report"
start_lighttpd() {
  in_root /usr/sbin/lighttpd -tt -f /etc/lighttpd/lighttpd.conf ||
    fail "lighttpd -tt refuses the configuration"
  chroot "$r" /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf &
  lighttpd_pid=$!
  wait_for 60 "lighttpd on 127.0.0.1:$port" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
}
start_lighttpd
# lighttpd listens before it gives up root, so the port alone does not say
# that it has; every one of its user ids must become www-data's.
www_data_uid=$(in_root id -u www-data) || fail "the root has no user www-data"
runs_as_www_data() {
  awk -v uid="$www_data_uid" '/^Uid:/ { exit !($2 == uid && $3 == uid && $4 == uid && $5 == uid) }' \
    "$r/proc/$lighttpd_pid/status"
}
wait_for 30 "lighttpd running as www-data" runs_as_www_data
say "started: rsyslogd, dbus-daemon --system, video_service_sim (brevix-video), lighttpd (www-data) on 127.0.0.1:$port"

# ---- From the host.
scripts/camera-http-checks.sh "$port" "$work/http" | sed 's/^/camera-root: /' ||
  fail "the web server's answers"

# The build without a profile table: error 10, and its line in the syslog
# daemon's files.
xml_type="text/xml; charset=utf-8"
meta=$(curl -sS -o "$work/internal_error" -w '%{http_code} %{content_type}' \
         "http://127.0.0.1:$port/cgi-bin/list_profiles_no_profiles.cgi") || fail "curl"
[ "$meta" = "200 $xml_type" ] || fail "the error-10 request: $meta"
cmp -s "$work/http/expected/internal_error.xml" "$work/internal_error" ||
  fail "the error-10 document differs"
line=$(scripts/log-statement-line.sh src/list_profiles.cpp main "Unable to get valid Brevix Profile values")
message="Error: src/list_profiles.cpp[$line]main(): Unable to get valid Brevix Profile values"
wait_for 10 "the error-10 line in /var/log/brevix-test.log" \
  grep -qxF "user.err list_profiles_no_profiles: $message" "$r/var/log/brevix-test.log"
grep -qF "list_profiles_no_profiles: $message" "$r/var/log/user.log" ||
  fail "the error-10 line is not in /var/log/user.log"
say "ok: error 10, and its line in the syslog daemon's files, priority err, facility user: $message"

# ---- Inside the root: the settings client on the system bus.
# The second "D-Bus call failed" statement is the one of a failed call.
call_line=$(scripts/log-statement-line.sh src/video_service.cpp set_channel_value "D-Bus call failed" 2)
BREVIX_SIMULATOR_REPORT=$simulator_report in_root "$tests/camera-client-checks.sh" \
  "$tests/video_client_driver" /var/log/brevix-test.log "$call_line" | sed 's/^/camera-root: /' ||
  fail "the settings client on the system bus"

# ---- Removal.
kill "$lighttpd_pid"
wait "$lighttpd_pid" || true
for f in "${test_files[@]}"; do rm -rf "${r:?}$f"; done
in_root dpkg --purge brevix-list-profiles brevix-video-service-sim >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge"; }
left=()
while IFS= read -r f; do
  # The folders that the root had before stay.
  [ -n "$f" ] && [ ! -d "$root_lower$f" ] || continue
  [ ! -e "$r$f" ] && [ ! -L "$r$f" ] || left+=("$f")
done <"$work/package-files"
[ ! -L "$r/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf" ] ||
  left+=(/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf)
[ ${#left[@]} -eq 0 ] || fail "left behind by the purge: ${left[*]}"
start_lighttpd
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/cgi-bin/list_profiles.cgi")" = 404 ] ||
  fail "the CGI is still served after the purge"
kill "$lighttpd_pid"
wait "$lighttpd_pid" || true
say "ok: dpkg --purge leaves none of the packages' files; lighttpd starts with what remains"
say "every check passed"
