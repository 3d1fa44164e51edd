# shellcheck shell=bash
# Apache without a CGI module, as Debian installs it: mod_cgid of
# 06-apache-cgid disabled again, the packages removed there. The install of
# the last release enables the configuration again with a graceful reload
# (the same Apache process), says how to have a CGI module, and changes
# nothing that Apache serves: neither the other package's CGI nor ours, nor
# our program's bytes, before the install, after it or after a restart.
# The administrator then disables the configuration (a2disconf); the
# upgrade to this tree in 08-lighttpd-after keeps it disabled.
run 'a2dismod cgid >/dev/null && systemctl restart apache2.service'
! run 'a2query -q -m cgid || a2query -q -m cgi' || fail "Apache runs a CGI module after a2dismod cgid"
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
guest_apt install-apache "$release" install "${release_files[@]}"
grep -q 'Apache runs no CGI module' "$work/install-apache.log" ||
  fail "the install did not say that Apache runs no CGI module"
run 'a2query -q -c brevix-list-profiles' || fail "the install did not enable the Apache configuration"
wait_for 30 "Apache reloaded" eval '[ "$(apache_starts)" -gt "$starts" ]'
[ "$(apache_up)" = "$apache_pid" ] || fail "the install restarted Apache"
apache_unchanged
run 'systemctl restart apache2.service'
apache_unchanged
! run 'a2query -q -m cgid || a2query -q -m cgi' || fail "Apache runs a CGI module after the install"
run 'a2disconf -q brevix-list-profiles >/dev/null'
say "ok: Apache without a CGI module: $neighbour_url, our URLs and the program's file 404 before the install, after it (reloaded in place, pid $apache_pid, and the install says how to enable a CGI module) and after a restart; then disabled by a2disconf"
