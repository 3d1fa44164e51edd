# shellcheck shell=bash
# The administrator disables the snippet: a reinstall keeps it disabled;
# enabling it again serves the document.
run 'lighty-disable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 404
guest_apt reinstall "$later" install --reinstall "${later_files[@]}"
! snippet_enabled || fail "the reinstall enabled the snippet that the administrator disabled"
expect_status "$profiles_url" 404
service_up >/dev/null
run 'lighty-enable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 200 "$expected"
say "ok: disabled, reinstalled: still 404, the service active; enabled again: 200"
