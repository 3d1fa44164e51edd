# shellcheck shell=bash
# lighttpd installed after the package (purged in 06-apache-cgid, before the
# packages' first install there; installed again in 07-apache-no-cgi): its
# install leaves the snippet alone, and the package's next configure (here
# a reinstall) enables it. (From then on the administrator's choice holds,
# as 03-disabled-upgrade shows across an upgrade.)
run 'systemctl stop apache2.service'
guest_apt lighttpd-after /var/lib/brevix-lifecycle install --no-install-recommends ./lighttpd_*.deb
lighttpd_up >/dev/null
! snippet_enabled || fail "the snippet is enabled before the package's next configure"
expect_status "$profiles_url" 404
guest_apt reinstall-after-lighttpd "$tree" install --reinstall "${tree_files[@]}"
snippet_enabled || fail "the configure after lighttpd's install did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
say "ok: lighttpd installed after the package: its install leaves the snippet alone (404), the package's next configure (a reinstall) enables it (200)"
