# shellcheck shell=bash
# Apache as Debian installs it, in place of lighttpd (purged here with the
# packages; 08-lighttpd-after installs it again), and another package's CGI
# in /usr/lib/cgi-bin, then mod_cgid, as "a2enmod cgi" gives under its
# default (threaded) MPM: the other CGI is the administrator's to serve
# (Debian's serve-cgi-bin.conf). Two request streams, one to it and one to
# our URL, run across the first install of the last release, the upgrade to
# this tree (the enabled configuration stays enabled) and a removal: no
# request is lost or answered with anything but the exact document (ours:
# or 404 while the package is not installed; a 503 only where Apache logs
# that a graceful reload reset mod_cgid's daemon under it, see
# streams_figures); Apache is reloaded, never restarted, and the first
# install serves our URL at once. The upgrade leaves the Apache
# configuration as it was, so it does not reload Apache: two reloads in
# all, the first install's and the removal's.
guest_apt purge-for-apache / purge "${names[@]}" lighttpd
# What lighttpd's purge leaves goes too: the links that lighty-enable-mod
# made.
run 'rm -rf /etc/lighttpd && systemctl start apache2.service'
printf '<neighbour/>\n' >"$work/neighbour.xml"
# Its answer is in the program: Apache's unit has a /var/tmp of its own.
printf '#!/bin/sh\nprintf "Content-Type: text/xml; charset=utf-8\\n\\n<neighbour/>\\n"\n' >"$work/neighbour.cgi"
put "$work/neighbour.xml" /var/tmp/brevix/neighbour.xml
put "$work/neighbour.cgi" /usr/lib/cgi-bin/neighbour
run 'chmod 644 /var/tmp/brevix/neighbour.xml && chmod 755 /usr/lib/cgi-bin/neighbour'
neighbour_url=/cgi-bin/neighbour
! run 'a2query -q -m cgid || a2query -q -m cgi' || fail "Apache runs a CGI module before the test enables one"
run 'a2enmod cgi >/dev/null && systemctl restart apache2.service'
run 'a2query -q -m cgid' || fail "a2enmod cgi did not enable mod_cgid"
expect_status "$neighbour_url" 200 "$work/neighbour.xml"
expect_status "$profiles_url" 404
apache_pid=$(apache_up)
starts=$(apache_starts)
stream_start 1 /var/tmp/brevix/neighbour.xml "$neighbour_url"
stream_start 2 /var/tmp/brevix/profile_list.xml "$profiles_url" 404
streams_started 2
guest_apt first-install-cgid "$release" install "${release_files[@]}"
! grep -q 'Apache runs no CGI module' "$work/first-install-cgid.log" ||
  fail "the install says that Apache runs no CGI module, with mod_cgid enabled"
expect_status "$profiles_url" 200 "$expected"
expect_status "$schema_url" 200 schema/brevix1.xsd
expect_status /cgi-bin/list_profiles 404
expect_status "$neighbour_url" 200 "$work/neighbour.xml"
guest_apt upgrade-cgid "$tree" install "${tree_files[@]}"
run 'a2query -q -c brevix-list-profiles' || fail "the upgrade from the release disabled the Apache configuration"
expect_status "$profiles_url" 200 "$expected"
guest_apt remove-cgid / remove "${names[@]}"
expect_status "$profiles_url" 404
wait_for 30 "Apache reloaded for the removal" eval '[ "$(apache_starts)" -ge $((starts + 2)) ]'
[ "$(apache_starts)" = $((starts + 2)) ] ||
  fail "Apache was reloaded $(($(apache_starts) - starts)) times across install, upgrade and removal, not twice (the upgrade left its configuration as it was)"
sleep 2
streams_stop 2
streams_figures 1
say "the other CGI's stream: $requests requests, $failed failed, $wrong wrong, $unavailable answered 503 at a reload"
streams_figures 2
say "our URL's stream: $requests requests, $failed failed, $wrong wrong, $unavailable answered 503 at a reload, $absent answered 404 (not installed)"
[ "$((requests - absent))" -gt 0 ] || fail "our URL's stream had no answer from the program"
[ "$(apache_up)" = "$apache_pid" ] || fail "Apache was restarted across install, upgrade and removal"
run 'systemctl restart apache2.service'
expect_status "$neighbour_url" 200 "$work/neighbour.xml"
say "ok: Apache with mod_cgid: install, upgrade and removal under two request streams, none lost or wrong, no 5xx but mod_cgid's own at a reload; the same Apache process (pid $apache_pid), reloaded by the install and the removal, not by the upgrade; the other CGI served (200) before, during and after them, and after a restart"
