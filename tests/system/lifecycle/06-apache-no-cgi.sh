# shellcheck shell=bash
# Apache as Debian installs it, with no CGI module, in place of lighttpd
# (purged here; 08-lighttpd-after installs it again), and another package's
# CGI in /usr/lib/cgi-bin. The first install enables
# the configuration with a graceful reload (the same Apache process), says
# how to have a CGI module, and changes nothing that Apache serves: neither
# the other CGI nor ours, nor our program's bytes, before the install, after
# it or after a restart.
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
apache_unchanged() {
  local path
  for path in "$neighbour_url" "$profiles_url" /cgi-bin/list_profiles /cgi-bin/list_profiles.cgi \
              /cgi-bin/ "$schema_url"; do
    expect_status "$path" 404
  done
}
apache_unchanged
apache_pid=$(apache_up)
starts=$(apache_starts)
guest_apt first-install-apache "$first" install "${first_files[@]}"
grep -q 'Apache runs no CGI module' "$work/first-install-apache.log" ||
  fail "the install did not say that Apache runs no CGI module"
run 'a2query -q -c brevix-list-profiles' || fail "the first install did not enable the Apache configuration"
wait_for 30 "Apache reloaded" eval '[ "$(apache_starts)" -gt "$starts" ]'
[ "$(apache_up)" = "$apache_pid" ] || fail "the first install restarted Apache"
apache_unchanged
run 'systemctl restart apache2.service'
apache_unchanged
! run 'a2query -q -m cgid || a2query -q -m cgi' || fail "Apache runs a CGI module after the install"
say "ok: Apache without a CGI module: $neighbour_url, our URLs and the program's file 404 before the install, after it (reloaded in place, pid $apache_pid, and the install says how to enable a CGI module) and after a restart"
