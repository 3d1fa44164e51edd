# shellcheck shell=bash
# The administrator disables the snippet on a device that runs the last
# release (this tree's packages taken back to it with apt, as a rollback
# does): the upgrade to this tree keeps it disabled and leaves lighttpd
# alone; enabling it again serves the document.
run 'lighty-disable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 404
guest_apt downgrade "$release" install --allow-downgrades "${release_files[@]}"
! snippet_enabled || fail "the downgrade to the release enabled the snippet that the administrator disabled"
starts=$(lighttpd_starts)
guest_apt upgrade-disabled "$tree" install "${tree_files[@]}"
! snippet_enabled || fail "the upgrade from the release enabled the snippet that the administrator disabled"
expect_status "$profiles_url" 404
[ "$(lighttpd_starts)" = "$starts" ] || fail "the upgrade reloaded lighttpd, with nothing to reload"
service_up >/dev/null
run 'lighty-enable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 200 "$expected"
say "ok: disabled under the release, upgraded: still 404, lighttpd not reloaded, the service active; enabled again: 200"
