#!/usr/bin/env bash
# The checks of scripts/test-arm-root.sh on the armhf root, run by it in a
# mount, PID and network namespace of their own (tests/system/namespace.sh):
# this shell is the PID namespace's first process, so when it ends, the
# kernel ends every process left in it; port 80 of 127.0.0.1 is the run's
# own. The root is an overlay of the cached root in WORK; the packages
# DEB... are installed into it. WEB_DEBS holds the .deb files of the web
# servers that the root had installed, at its versions, with their Packages
# index: the checks purge those servers, and each web server page's own
# commands install its server again from there.
# Usage: tests/system/arm-root-checks.sh ROOT WORK WEB_DEBS DEB...   (as root, in the namespaces)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
say_prefix=arm-root
# shellcheck source=tests/system/lib.sh
. tests/system/lib.sh
root_lower=$1
work=$2
web_debs=$3
shift 3
debs=("$@")
mount_root_overlay "$root_lower" "$work"
r=$work/root
# A failure prints what the root's web servers and syslog daemon logged.
failure_report() { show_logs "$r"; }
# The root's syslog daemon reads the kernel's log; the host's is not its own.
mount --bind /dev/null "$r/proc/kmsg"
mount_root_dev "$r"
mkdir -m 1777 "$r/run/lock"

# (Processes started in the background call chroot itself, so that $! is
# the process that becomes the daemon.)
in_root() { chroot "$r" "$@"; }
# ---- A Debian 12 system without the web servers, and without curl, which
# a fresh system lacks too and each page's last command uses: they are
# purged here, and apt finds them again (and spawn-fcgi) in WEB_DEBS, as it
# would on its mirror. Their folders are kept out of the purge's check below.
web_servers=(lighttpd apache2 nginx fcgiwrap busybox)
in_root dpkg --purge "${web_servers[@]}" curl >"$work/dpkg-purge-servers.log" 2>&1 ||
  { cat "$work/dpkg-purge-servers.log" >&2; fail "dpkg --purge of the web servers"; }
web_repo=/var/local/brevix-web-servers
mkdir -p "$r$web_repo"
cp "$web_debs"/*.deb "$web_debs/Packages" "$r$web_repo/"
echo "deb [trusted=yes] file:$web_repo ./" >"$r/etc/apt/sources.list.d/brevix-test.list"
# The administrator's answer to apt's question.
echo 'APT::Get::Assume-Yes "true";' >"$r/etc/apt/apt.conf.d/90brevix-test"
in_root apt-get -q update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/brevix-test.list \
  -o Dir::Etc::SourceParts=- >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; fail "apt-get update (the web servers' folder)"; }
# Under qemu-user, Apache's 32-bit directory reads fail on ext4's 64-bit
# hash cookies, and it would load no module: its configuration folder (our
# package's file in it too) goes on a tmpfs before anything is installed there.
mkdir -p "$r/etc/apache2"
mount -t tmpfs -o mode=0755 tmpfs "$r/etc/apache2"
say "the web servers purged (${web_servers[*]}), and curl; apt installs them from $web_repo"

# ---- What the test adds to the root, and takes away before the purge.
tests=/usr/local/lib/brevix-test
pages=/tmp/brevix-pages
test_files=(
  /usr/lib/cgi-bin/list_profiles_no_profiles
  "$tests"
  /etc/lighttpd/conf-enabled/99-brevix-test.conf
  /etc/rsyslog.d/99-brevix-test.conf
  /etc/apt/sources.list.d/brevix-test.list
  /etc/apt/apt.conf.d/90brevix-test
  "$web_repo"
)
mkdir -p "$r/usr/lib/cgi-bin" "$r/etc/lighttpd/conf-enabled"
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
# The packages where the pages' commands name them (./NAME.deb).
install -d -m 0755 "$r$pages"
install -m 0644 "${debs[@]}" "$r$pages/"

# ---- The simulator's package, then the system, each as its Debian unit
# starts it.
root_install_packages "$r" "${debs[1]}" || fail "dpkg -i $(basename "${debs[1]}")"
chroot "$r" /usr/sbin/rsyslogd -n -iNONE &
wait_for 30 "rsyslogd's /dev/log" test -S "$r/dev/log"
mkdir -p "$r/run/dbus"
chroot "$r" /usr/bin/dbus-daemon --system --nofork --nopidfile --syslog-only &
wait_for 30 "the system bus" test -S "$r/run/dbus/system_bus_socket"
mkdir -p "$r/run/brevix"
simulator_report=/run/brevix/simulator.out
chroot --userspec=brevix-video:brevix-video "$r" /usr/sbin/video_service_sim \
  >"$r$simulator_report" 2>&1 &
simulator_pid=$!
wait_for 30 "the simulator on the system bus" grep -qx ready "$r$simulator_report"
say "started: rsyslogd, dbus-daemon --system, video_service_sim (brevix-video)"

www_data_uid=$(in_root id -u www-data) || fail "the root has no user www-data"
# all_ids_www_data PID: every user id of process PID is www-data's.
all_ids_www_data() {
  awk -v uid="$www_data_uid" '/^Uid:/ { exit !($2 == uid && $3 == uid && $4 == uid && $5 == uid) }' \
    "$r/proc/$1/status"
}
listening() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$1"; }

# run_page PAGE NAME [WHEN]: runs in the root, as root and from the folder of the
# packages, the commands of the fenced block that PAGE marks
# "<!-- arm-root: NAME -->", exactly as they stand there; the first that
# fails ends them, and the test. Their output is in WORK/page-NAME.log.
# WHEN tells the run apart in the message.
run_page() {
  local page=$1 name=$2 when=${3:+ $3} commands
  commands=$(awk -v mark="<!-- arm-root: $name -->" '
    $0 == mark { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$page")
  [ -n "$commands" ] || fail "$page: no command block marked arm-root: $name"
  chroot "$r" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    /bin/sh -exc "cd $pages
$commands" </dev/null >"$work/page-$name.log" 2>&1 ||
    { tail -n 40 "$work/page-$name.log" >&2; fail "$page: its commands ($name) failed on the root"; }
  grep -q '^HTTP/1\.[01] 200 ' "$work/page-$name.log" ||
    { tail -n 40 "$work/page-$name.log" >&2; fail "$page: its commands ($name): the profile list was not served"; }
  say "$name: ok: the $(wc -l <<<"$commands") commands of $page$when, as they stand there, on the root"
}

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

# http_checks SERVER [--path-info]: the checks from the host on port 80, as
# the page set the server up, while the program's processes are watched:
# every one must run as www-data.
http_checks() {
  local server=$1
  shift
  watch_program "$work/$server.users" &
  local watcher=$!
  BREVIX_LOAD_SECONDS=${BREVIX_LOAD_SECONDS:-10} \
    tests/system/http-checks.sh "$@" 80 "$work/http-$server" |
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

# port_80_free: nothing listens on port 80 any more (the next page's server
# takes it).
port_80_free() {
  wait_for 30 "port 80 free" eval '! listening 80'
}

# stop_pid_file FILE: ends the daemon whose process id FILE holds (under
# qemu-user, the init scripts' stop finds no process of theirs: each process
# is qemu's, for /proc), and waits until it has gone.
stop_pid_file() {
  local pid
  pid=$(cat "$r$1") || fail "no $1"
  kill "$pid"
  wait_for 30 "the end of process $pid ($1)" gone "$pid"
}
# gone PID: process PID has ended (a zombie has).
gone() { ! grep -q '^State:[[:space:]]*[^Z]' "$r/proc/$1/status" 2>/dev/null; }

# Under qemu-user, /proc/PID/cmdline names qemu first, where fcgiwrap's init
# script looks for /usr/sbin/fcgiwrap: it would never see the fcgiwrap that
# it has started, and take that for a failure. For the root only (a real ARM
# machine needs nothing of it), the init script's defaults name fcgiwrap by
# the path that it shows there, a link to it.
qemu_path=$(tr '\0' '\n' <"$r/proc/$simulator_pid/cmdline" | head -n 1)
case $qemu_path in
  /usr/sbin/video_service_sim) ;;   # no qemu in /proc: nothing to do
  /*) mkdir -p "$r$(dirname "$qemu_path")"
      ln -s /usr/sbin/fcgiwrap "$r$qemu_path"
      echo "DAEMON=$qemu_path   # the fcgiwrap of a root under qemu-user" >"$r/etc/default/fcgiwrap"
      test_files+=(/etc/default/fcgiwrap "$qemu_path") ;;
  *) fail "the simulator's command line in /proc: '$qemu_path'" ;;
esac

# ---- nginx with fcgiwrap, as docs/nginx.md sets it up: the package's
# example included in the stock default site; fcgiwrap by its init script,
# as www-data. It comes first: lighttpd recommends spawn-fcgi, which
# fcgiwrap's init script needs, and apt would bring it in with lighttpd.
run_page docs/nginx.md nginx
# What the package owns, to look for after the purge.
in_root dpkg-query -L brevix-list-profiles brevix-video-service-sim >"$work/package-files"
say "nginx: running, fcgiwrap on $(cd "$r" && ls run/fcgiwrap.socket)"
http_checks nginx
stop_pid_file /run/nginx.pid
stop_pid_file /run/fcgiwrap.pid
port_80_free

# ---- lighttpd, as docs/lighttpd.md sets it up: the page's commands install
# it, after the package.
run_page docs/lighttpd.md lighttpd
[ -L "$r/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf" ] ||
  fail "lighttpd: the snippet is not enabled after the page's commands"
# lighttpd listens before it gives up root, so the port alone does not say
# that it has; every one of its user ids must become www-data's.
wait_for 30 "lighttpd running as www-data" all_ids_www_data "$(cat "$r/run/lighttpd.pid")"
say "lighttpd: running as www-data on port 80"
http_checks lighttpd

# The build without a profile table: error 10, and its line in the syslog
# daemon's files.
xml_type="text/xml; charset=utf-8"
meta=$(curl -sS -o "$work/internal_error" -w '%{http_code} %{content_type}' \
         "http://127.0.0.1/cgi-bin/list_profiles_no_profiles.cgi") || fail "curl"
[ "$meta" = "200 $xml_type" ] || fail "the error-10 request: $meta"
cmp -s "$work/http-lighttpd/expected/internal_error.xml" "$work/internal_error" ||
  fail "the error-10 document differs"
line=$(scripts/log-statement-line.sh src/list_profiles.cpp main "Unable to get valid Brevix Profile values")
message="Error: src/list_profiles.cpp[$line]main(): Unable to get valid Brevix Profile values"
wait_for 60 "the error-10 line in /var/log/brevix-test.log" \
  grep -qxF "user.err list_profiles_no_profiles: $message" "$r/var/log/brevix-test.log"
grep -qF "list_profiles_no_profiles: $message" "$r/var/log/user.log" ||
  fail "the error-10 line is not in /var/log/user.log"
say "lighttpd: ok: error 10, and its line in the syslog daemon's files, priority err, facility user: $message"
stop_pid_file /run/lighttpd.pid
port_80_free
# The page again, where the snippet is enabled already, as the package's
# installation enables it where lighttpd came first: lighty-enable-mod says
# so (exit 2), and the page's commands go on.
run_page docs/lighttpd.md lighttpd "again, with the snippet enabled already"
stop_pid_file /run/lighttpd.pid
port_80_free
# The test's own CGI is lighttpd's alone (Debian's Apache serves all of
# /usr/lib/cgi-bin once a CGI module is loaded).
rm -f "$r/usr/lib/cgi-bin/list_profiles_no_profiles"

# ---- Apache 2.4, as docs/apache.md sets it up: the page's commands install
# it after the package, enable the CGI module and the package's
# configuration; first with the stock MPM, event, and mod_cgid, then under
# prefork with mod_cgi.
apache_enabled=/etc/apache2/conf-enabled/brevix-list-profiles.conf
for setup in apache2 apache2-prefork; do
  run_page docs/apache.md "$setup"
  say "$setup: running (mpm $(in_root a2query -M), CGI module $(in_root a2query -m cgid >/dev/null 2>&1 && echo cgid || echo cgi))"
  # mod_cgid hands the program one socket for the body and the answer: a
  # body left unread resets it, so large bodies are sent there.
  if [ "$setup" = apache2 ]; then http_checks "$setup" --large-posts; else http_checks "$setup"; fi
  if grep -F 'apr_bucket_read() failed' "$r/var/log/apache2/error.log" >&2; then
    fail "$setup: a CGI's answer was cut (error.log)"
  fi
  if [ "$setup" = apache2 ]; then
    # Apache came with the page, without a CGI module: apt's output says so,
    # with the restart of a system without systemd.
    grep -F 'Apache runs no CGI module' "$work/page-$setup.log" | grep -qF '&& service apache2 restart' ||
      { grep -F 'brevix-list-profiles' "$work/page-$setup.log" >&2 || true
        fail "$setup: the install did not say, with 'service apache2 restart', that Apache runs no CGI module"; }
    say "$setup: ok: the install said that Apache runs no CGI module, and how to enable one: $(grep -o '"a2en[^"]*"' "$work/page-$setup.log" | head -1)"
  fi
  stop_pid_file /run/apache2/apache2.pid
  port_80_free
done
[ "$(in_root a2query -M)" = prefork ] && in_root a2query -q -m cgi && ! in_root a2query -q -m cgid ||
  fail "apache2-prefork: not prefork with mod_cgi alone after the page's commands"

# ---- busybox httpd, as docs/busybox-httpd.md sets it up: its home folder
# made by the example's script, its configuration outside the home.
busybox_home=/srv/brevix-httpd
run_page docs/busybox-httpd.md busybox-httpd
say "busybox-httpd: running, home $busybox_home: $(cd "$r$busybox_home" && find . -mindepth 1 ! -type d | sort | paste -sd' ')"
http_checks busybox-httpd --path-info
# (busybox httpd leaves no process id file; under qemu-user, its command
# line in /proc begins with qemu's.)
busybox_pid=$(for cmdline in "$r"/proc/[0-9]*/cmdline; do
                case "$(tr '\0' ' ' 2>/dev/null <"$cmdline")" in
                  *"busybox httpd -u www-data -p 80 -h $busybox_home -c /etc/brevix-httpd.conf ")
                    basename "$(dirname "$cmdline")" ;;
                esac
              done | head -n 1)
[ -n "$busybox_pid" ] || fail "busybox-httpd: its process is not found"
all_ids_www_data "$busybox_pid" || fail "busybox-httpd: not running as www-data"
kill "$busybox_pid"
port_80_free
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

# ---- Apache and the package in one run, Apache configured after the
# package (as apt may order them when both are new), without a CGI module
# as Debian installs it: at the package's configure, apache2-maintscript-
# helper defers the configuration's a2enconf to Apache's configure, and the
# install still says that Apache runs no CGI module.
in_root dpkg --purge brevix-list-profiles apache2 >"$work/dpkg-purge-apache.log" 2>&1 ||
  { cat "$work/dpkg-purge-apache.log" >&2; fail "dpkg --purge of the package and apache2"; }
apache_deb=$(cd "$r" && compgen -G "${web_repo#/}/apache2_*_armhf.deb") ||
  fail "no apache2 .deb in $web_repo"
in_root dpkg --unpack "/$apache_deb" "$pages/${debs[0]##*/}" >"$work/dpkg-apache-after.log" 2>&1 &&
  in_root dpkg --configure brevix-list-profiles >>"$work/dpkg-apache-after.log" 2>&1 &&
  in_root dpkg --configure apache2 >>"$work/dpkg-apache-after.log" 2>&1 ||
  { tail -n 40 "$work/dpkg-apache-after.log" >&2; fail "dpkg: the package configured before apache2"; }
grep -F 'Apache runs no CGI module' "$work/dpkg-apache-after.log" | grep -qF '"a2enmod cgi && service apache2 restart"' ||
  { grep -F 'brevix-list-profiles' "$work/dpkg-apache-after.log" >&2 || true
    fail "the package configured before Apache: the install did not say that Apache runs no CGI module"; }
[ -L "$r$apache_enabled" ] || fail "the package configured before Apache: its Apache configuration is not enabled after Apache's configure"
say "ok: the package configured before Apache, in one run: the install said that Apache runs no CGI module (\"a2enmod cgi && service apache2 restart\"), and Apache's configure enabled the configuration"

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
in_root service lighttpd start >/dev/null
wait_for 60 "lighttpd on port 80" listening 80
[ "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1/cgi-bin/list_profiles.cgi")" = 404 ] ||
  fail "the CGI is still served after the purge"
stop_pid_file /run/lighttpd.pid
in_root /usr/sbin/apache2ctl configtest >"$work/apache2-configtest.log" 2>&1 ||
  { cat "$work/apache2-configtest.log" >&2; fail "apache2ctl configtest refuses what the purge left"; }
say "ok: dpkg --purge leaves none of the packages' files (nor their configurations enabled); lighttpd starts and Apache accepts what remains"

# ---- A first installation where lighttpd and Apache are installed
# already enables the lighttpd snippet and the Apache configuration.
root_install_packages "$r" "${debs[0]}" || fail "dpkg -i (after the purge)"
[ -L "$r$apache_enabled" ] ||
  fail "the package's first installation did not enable its Apache configuration"
[ -L "$r/etc/lighttpd/conf-enabled/50-brevix-list-profiles.conf" ] ||
  fail "the package's first installation did not enable its lighttpd snippet"
say "ok: a first installation beside lighttpd and Apache enables the snippet and the Apache configuration"
say "every check passed"
