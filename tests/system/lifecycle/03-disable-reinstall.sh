# shellcheck shell=bash
# The administrator disables the snippet: a reinstall keeps it disabled and
# leaves lighttpd alone; enabling it again serves the document.
run 'lighty-disable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 404
starts=$(lighttpd_starts)
guest_apt reinstall "$later" install --reinstall "${later_files[@]}"
! snippet_enabled || fail "the reinstall enabled the snippet that the administrator disabled"
expect_status "$profiles_url" 404
[ "$(lighttpd_starts)" = "$starts" ] || fail "the reinstall reloaded lighttpd, with nothing to reload"
service_up >/dev/null
run 'lighty-enable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 200 "$expected"
say "ok: disabled, reinstalled: still 404, lighttpd not reloaded, the service active; enabled again: 200"
