# shellcheck shell=bash
# lighttpd installed after the last release's packages (purged in
# 06-apache-cgid, before the packages' first install there; the release
# installed again in 07-apache-no-cgi, where lighttpd was not): its install
# leaves the snippet alone, and the upgrade to this tree, the package's
# next configure, enables it: the release noted no choice, as it never
# found lighttpd. The Apache configuration that the administrator disabled
# in 07 stays disabled. (From then on the administrator's choice holds, as
# 03-disabled-upgrade shows across an upgrade.)
run 'systemctl stop apache2.service'
guest_apt lighttpd-after /var/lib/brevix-lifecycle install --no-install-recommends ./lighttpd_*.deb
lighttpd_up >/dev/null
! snippet_enabled || fail "the snippet is enabled before the package's next configure"
expect_status "$profiles_url" 404
guest_apt upgrade-after-lighttpd "$tree" install "${tree_files[@]}"
snippet_enabled || fail "the upgrade from the release after lighttpd's install did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
! run 'a2query -q -c brevix-list-profiles' || fail "the upgrade from the release enabled the Apache configuration that the administrator disabled"
say "ok: lighttpd installed after the release's packages: its install leaves the snippet alone (404), the upgrade to $version enables it (200); the Apache configuration disabled by a2disconf stays disabled"
