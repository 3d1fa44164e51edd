# shellcheck shell=bash
# Removal of the last release: the URL is gone, lighttpd keeps running, the
# service is stopped and its name free. This tree's install after it is as
# the administrator had it: enabled stays enabled, disabled stays disabled.
guest_apt downgrade-enabled "$release" install --allow-downgrades "${release_files[@]}"
guest_apt remove / remove "${names[@]}"
expect_status "$profiles_url" 404
lighttpd_up >/dev/null
service_gone
guest_apt install-again "$tree" install "${tree_files[@]}"
snippet_enabled || fail "the install after the release's removal did not enable the snippet again"
expect_status "$profiles_url" 200 "$expected"
service_up >/dev/null
say "ok: enabled, the release removed: 404, lighttpd active, the service stopped and its name free; this tree installed: enabled, 200"

run 'lighty-disable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
guest_apt downgrade-disabled "$release" install --allow-downgrades "${release_files[@]}"
guest_apt remove-disabled / remove "${names[@]}"
guest_apt install-again-disabled "$tree" install "${tree_files[@]}"
! snippet_enabled || fail "the install after the release's removal enabled the snippet that the administrator disabled"
expect_status "$profiles_url" 404
service_up >/dev/null
run 'lighty-enable-mod brevix-list-profiles >/dev/null && systemctl restart lighttpd.service'
expect_status "$profiles_url" 200 "$expected"
say "ok: disabled, the release removed, this tree installed: still disabled (404), the service active"
