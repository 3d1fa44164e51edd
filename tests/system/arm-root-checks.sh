#!/usr/bin/env bash
# The checks of scripts/test-arm-root.sh on the armhf root, run by it in a
# mount and PID namespace of their own (tests/system/namespace.sh): this
# shell is the PID namespace's first process, so when it ends, the kernel
# ends every process left in it. The root is an overlay of the cached root
# in WORK; the packages DEB... are installed into it.
# Usage: tests/system/arm-root-checks.sh ROOT WORK DEB...   (as root, in the namespaces)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
say_prefix=arm-root
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
root_lower=$1
work=$2
shift 2
debs=("$@")
mount_root_overlay "$root_lower" "$work"
r=$work/root
# The root's syslog daemon reads the kernel's log; the host's is not its own.
mount --bind /dev/null "$r/proc/kmsg"
mount_root_dev "$r"
mkdir -m 1777 "$r/run/lock"

# (Processes started in the background call chroot itself, so that $! is
# the process that becomes the daemon.)
in_root() { chroot "$r" "$@"; }

# ---- Install the packages as an administrator does.
root_install_packages "$r" "${debs[@]}" || fail "dpkg -i"
say "installed: $(for deb in "${debs[@]}"; do basename "$deb"; done | paste -sd' ')"
# What the packages own, to look for after the purge.
in_root dpkg-query -L brevix-list-profiles brevix-video-service-sim >"$work/package-files"
apache_enabled=/etc/apache2/conf-enabled/brevix-list-profiles.conf
[ -L "$r$apache_enabled" ] ||
  fail "the package's first installation did not enable its Apache configuration"
# A first install enables the snippet (the link that lighty-enable-mod makes).
[ -L "$r/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf" ] ||
  fail "the first install did not enable the snippet"
examples=/usr/share/doc/brevix-list-profiles/examples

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
install -m 0755 tests/system/client-checks.sh "$r$tests/"
install -m 0644 tests/system/lib.sh "$r$tests/"   # its helpers
cat >"$r/etc/lighttpd/conf-enabled/99-brevix-test.conf" <<'CONF'
$HTTP["url"] == "/cgi-bin/list_profiles_no_profiles.cgi" {
	alias.url = ( "/cgi-bin/list_profiles_no_profiles.cgi" => "/usr/lib/cgi-bin/list_profiles_no_profiles" )
	cgi.assign = ( "" => "" )
}
CONF
install -m 0644 tests/support/rsyslog-brevix-test.conf "$r/etc/rsyslog.d/99-brevix-test.conf"
# The only change to the stock web server configuration: it listens on a
# free port of 127.0.0.1 alone, not on port 80 of every address.
port=$(free_port) || fail "no free port on 127.0.0.1"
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
say "started: rsyslogd, dbus-daemon --system, video_service_sim (brevix-video)"

www_data_uid=$(in_root id -u www-data) || fail "the root has no user www-data"
# all_ids_www_data PID: every user id of process PID is www-data's.
all_ids_www_data() {
  awk -v uid="$www_data_uid" '/^Uid:/ { exit !($2 == uid && $3 == uid && $4 == uid && $5 == uid) }' \
    "$r/proc/$1/status"
}
listening() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$1"; }

# watch_program OUT: until killed, writes the user ids (real, effective,
# saved, file system) of every process of the program that it sees, one line
# a sighting.
watch_program() {
  local status key ids
  while :; do
    for status in "$r"/proc/[0-9]*/status; do
      { read -r key ids && [ "$key" = Name: ] && case $ids in list_profiles*) ;; *) false ;; esac &&
          while read -r key ids; do [ "$key" = Uid: ] && { echo "$ids"; break; }; done; } \
        2>/dev/null <"$status" || true
    done
    sleep 0.02
  done >"$1"
}

# http_checks SERVER PORT [--path-info]: the checks from the host, while the
# program's processes are watched: every one must run as www-data.
http_checks() {
  local server=$1 server_port=$2
  shift 2
  watch_program "$work/$server.users" &
  local watcher=$!
  BREVIX_LOAD_SECONDS=${BREVIX_LOAD_SECONDS:-10} \
    tests/system/http-checks.sh "$@" "$server_port" "$work/http-$server" |
    sed "s/^/arm-root: $server: /" || { kill "$watcher"; fail "$server: the web server's answers"; }
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  local seen others
  seen=$(wc -l <"$work/$server.users")
  others=$(grep -cvxE "$www_data_uid[[:space:]]+$www_data_uid[[:space:]]+$www_data_uid[[:space:]]+$www_data_uid" \
             "$work/$server.users" || true)
  [ "$seen" -gt 0 ] || fail "$server: no process of the program seen during the checks"
  [ "$others" -eq 0 ] || fail "$server: $others of $seen sightings of the program not as www-data: $(sort -u "$work/$server.users" | paste -sd,)"
  say "$server: ok: the program ran as www-data (uid $www_data_uid, every id): $seen sightings of its processes"
}

# stop PID...: ends the processes and waits for them.
stop() {
  kill "$@" 2>/dev/null || true
  local pid
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

# ---- lighttpd, with the package's snippet.
start_lighttpd() {
  in_root /usr/sbin/lighttpd -tt -f /etc/lighttpd/lighttpd.conf ||
    fail "lighttpd -tt refuses the configuration"
  chroot "$r" /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf &
  lighttpd_pid=$!
  wait_for 60 "lighttpd on 127.0.0.1:$port" listening "$port"
}
start_lighttpd
# lighttpd listens before it gives up root, so the port alone does not say
# that it has; every one of its user ids must become www-data's.
wait_for 30 "lighttpd running as www-data" all_ids_www_data "$lighttpd_pid"
say "lighttpd: started as www-data on 127.0.0.1:$port"
http_checks lighttpd "$port"

# The build without a profile table: error 10, and its line in the syslog
# daemon's files.
xml_type="text/xml; charset=utf-8"
meta=$(curl -sS -o "$work/internal_error" -w '%{http_code} %{content_type}' \
         "http://127.0.0.1:$port/cgi-bin/list_profiles_no_profiles.cgi") || fail "curl"
[ "$meta" = "200 $xml_type" ] || fail "the error-10 request: $meta"
cmp -s "$work/http-lighttpd/expected/internal_error.xml" "$work/internal_error" ||
  fail "the error-10 document differs"
line=$(scripts/log-statement-line.sh src/list_profiles.cpp main "Unable to get valid Brevix Profile values")
message="Error: src/list_profiles.cpp[$line]main(): Unable to get valid Brevix Profile values"
wait_for 10 "the error-10 line in /var/log/brevix-test.log" \
  grep -qxF "user.err list_profiles_no_profiles: $message" "$r/var/log/brevix-test.log"
grep -qF "list_profiles_no_profiles: $message" "$r/var/log/user.log" ||
  fail "the error-10 line is not in /var/log/user.log"
say "lighttpd: ok: error 10, and its line in the syslog daemon's files, priority err, facility user: $message"
stop "$lighttpd_pid"
# The test's own CGI is lighttpd's alone (Debian's Apache serves all of
# /usr/lib/cgi-bin once a CGI module is loaded).
rm -f "$r/usr/lib/cgi-bin/list_profiles_no_profiles"

# ---- Apache 2.4, with the package's configuration as its installation
# enabled it, and a CGI module as the administrator enables one (the stock
# MPM, event: "a2enmod cgi" takes mod_cgid); the configuration loads none.
# Under qemu-user, Apache's 32-bit directory reads fail on ext4's 64-bit
# hash cookies, and it would load no module: its configuration folder goes on
# a tmpfs.
cp -a "$r/etc/apache2" "$work/apache2-conf"
mount -t tmpfs -o mode=0755 tmpfs "$r/etc/apache2"
cp -a "$work/apache2-conf/." "$r/etc/apache2/"
apache_port=$(free_port) || fail "no free port on 127.0.0.1"
sed -i "s/^Listen 80\$/Listen 127.0.0.1:$apache_port/" "$r/etc/apache2/ports.conf"
sed -i "s/^<VirtualHost \\*:80>\$/<VirtualHost *:$apache_port>/" \
  "$r/etc/apache2/sites-available/000-default.conf"
grep -q "^Listen 127.0.0.1:$apache_port\$" "$r/etc/apache2/ports.conf" &&
  grep -q "^<VirtualHost \\*:$apache_port>\$" "$r/etc/apache2/sites-available/000-default.conf" ||
  fail "the stock Apache configuration has changed: no Listen 80 or <VirtualHost *:80> to replace"
in_root /usr/sbin/a2enmod -q cgi
in_root /usr/sbin/apache2ctl configtest >"$work/apache2-configtest.log" 2>&1 ||
  { cat "$work/apache2-configtest.log" >&2; fail "apache2ctl configtest refuses the configuration"; }
chroot "$r" /usr/sbin/apache2ctl -DFOREGROUND 2>"$work/apache2.err" &
apache_ctl_pid=$!
(wait_for 60 "Apache on 127.0.0.1:$apache_port" listening "$apache_port") ||
  { cat "$work/apache2.err" >&2; exit 1; }
say "apache2: started (mpm $(in_root a2query -M)) on 127.0.0.1:$apache_port"
http_checks apache2 "$apache_port"
if grep -F 'apr_bucket_read() failed' "$r/var/log/apache2/error.log" >&2; then
  fail "apache2: a CGI's answer was cut (error.log)"
fi
kill "$(cat "$r/run/apache2/apache2.pid")"
wait "$apache_ctl_pid" || true

# ---- nginx with fcgiwrap, with the package's example: the snippet included
# in the stock default site; fcgiwrap as its unit runs it, as www-data.
nginx_port=$(free_port) || fail "no free port on 127.0.0.1"
cp "$r/etc/nginx/sites-available/default" "$work/nginx-default"
cp "$r$examples/nginx/brevix-list-profiles.conf" "$r/etc/nginx/snippets/"
sed -i -e "s/^\tlisten 80 default_server;\$/\tlisten 127.0.0.1:$nginx_port default_server;/" \
  -e '/^\tlisten \[::\]:80 default_server;$/d' \
  -e 's|^\tserver_name _;$|&\n\tinclude snippets/brevix-list-profiles.conf;|' \
  "$r/etc/nginx/sites-available/default"
grep -q "^	listen 127.0.0.1:$nginx_port default_server;\$" "$r/etc/nginx/sites-available/default" &&
  grep -q "^	include snippets/brevix-list-profiles.conf;\$" "$r/etc/nginx/sites-available/default" ||
  fail "the stock nginx site has changed: no listen 80 or server_name _ line"
# As fcgiwrap.socket does: the socket made for www-data (mode 0660), handed
# to fcgiwrap as its standard input, the FastCGI way.
www_data_gid=$(in_root id -g www-data)
perl -MIO::Socket::UNIX -MPOSIX -e '
  my ($path, $uid, $gid, @command) = @ARGV;
  my $socket = IO::Socket::UNIX->new(Type => SOCK_STREAM, Local => $path, Listen => 128)
    or die "$path: $!\n";
  chown $uid, $gid, $path and chmod 0660, $path or die "$path: $!\n";
  POSIX::dup2(fileno($socket), 0) or die "dup2: $!\n";
  exec @command or die "$command[0]: $!\n";' \
  "$r/run/fcgiwrap.socket" "$www_data_uid" "$www_data_gid" \
  chroot --userspec=www-data:www-data "$r" /usr/sbin/fcgiwrap -f &
fcgiwrap_pid=$!
wait_for 30 "fcgiwrap running as www-data" all_ids_www_data "$fcgiwrap_pid"
in_root /usr/sbin/nginx -t -q -g 'daemon on; master_process on;' ||
  fail "nginx -t refuses the configuration"
chroot "$r" /usr/sbin/nginx -g 'daemon off; master_process on;' &
nginx_pid=$!
wait_for 60 "nginx on 127.0.0.1:$nginx_port" listening "$nginx_port"
say "nginx: started on 127.0.0.1:$nginx_port, fcgiwrap (www-data) on /run/fcgiwrap.socket"
http_checks nginx "$nginx_port"
stop "$nginx_pid" "$fcgiwrap_pid"
cp "$work/nginx-default" "$r/etc/nginx/sites-available/default"
rm -f "$r/etc/nginx/snippets/brevix-list-profiles.conf" "$r/run/fcgiwrap.socket"

# ---- busybox httpd, with the package's example: its home folder made by
# the example's script, its configuration outside the home.
busybox_port=$(free_port) || fail "no free port on 127.0.0.1"
busybox_home=/srv/brevix-httpd
in_root sh "$examples/busybox/busybox-httpd-home.sh" "$busybox_home" ||
  fail "busybox-httpd-home.sh"
cp "$r$examples/busybox/httpd.conf" "$r/etc/brevix-httpd.conf"
chroot "$r" /bin/busybox httpd -f -u www-data -p "127.0.0.1:$busybox_port" -h "$busybox_home" \
  -c /etc/brevix-httpd.conf &
busybox_pid=$!
wait_for 60 "busybox httpd on 127.0.0.1:$busybox_port" listening "$busybox_port"
wait_for 30 "busybox httpd running as www-data" all_ids_www_data "$busybox_pid"
say "busybox-httpd: started as www-data on 127.0.0.1:$busybox_port, home $busybox_home: $(cd "$r$busybox_home" && find . -mindepth 1 ! -type d | sort | paste -sd' ')"
http_checks busybox-httpd "$busybox_port" --path-info
stop "$busybox_pid"
rm -rf "${r:?}$busybox_home" "$r/etc/brevix-httpd.conf"

# ---- Inside the root: the settings client on the system bus.
# The second "D-Bus call failed" statement is the one of a failed call.
call_line=$(scripts/log-statement-line.sh src/video_service.cpp set_channel_value "D-Bus call failed" 2)
BREVIX_SIMULATOR_REPORT=$simulator_report in_root "$tests/client-checks.sh" \
  "$tests/video_client_driver" /var/log/brevix-test.log "$call_line" | sed 's/^/arm-root: /' ||
  fail "the settings client on the system bus"

# ---- The administrator's choice holds: disabled, the Apache configuration
# stays disabled when the package is installed again.
in_root a2disconf -q brevix-list-profiles >/dev/null
root_install_packages "$r" "${debs[0]}" || fail "dpkg -i (again)"
[ ! -e "$r$apache_enabled" ] && [ ! -L "$r$apache_enabled" ] ||
  fail "installing the package again enabled the Apache configuration that the administrator disabled"
say "ok: the Apache configuration that the administrator disabled stays disabled across a reinstallation"

# ---- Removal.
for f in "${test_files[@]}"; do rm -rf "${r:?}$f"; done
in_root dpkg --purge brevix-list-profiles brevix-video-service-sim >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge"; }
left=()
while IFS= read -r f; do
  # The folders that the root had before stay.
  [ -n "$f" ] && [ ! -d "$root_lower$f" ] || continue
  [ ! -e "$r$f" ] && [ ! -L "$r$f" ] || left+=("$f")
done <"$work/package-files"
for link in /etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf "$apache_enabled"; do
  [ ! -L "$r$link" ] || left+=("$link")
done
[ -z "$(find "$r/var/lib/apache2" -name brevix-list-profiles 2>/dev/null)" ] ||
  left+=("$(cd "$r" && find var/lib/apache2 -name brevix-list-profiles | paste -sd' ')")
[ ${#left[@]} -eq 0 ] || fail "left behind by the purge: ${left[*]}"
start_lighttpd
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/cgi-bin/list_profiles.cgi")" = 404 ] ||
  fail "the CGI is still served after the purge"
stop "$lighttpd_pid"
in_root /usr/sbin/apache2ctl configtest >"$work/apache2-configtest.log" 2>&1 ||
  { cat "$work/apache2-configtest.log" >&2; fail "apache2ctl configtest refuses what the purge left"; }
say "ok: dpkg --purge leaves none of the packages' files (nor their configurations enabled); lighttpd starts and Apache accepts what remains"
say "every check passed"
