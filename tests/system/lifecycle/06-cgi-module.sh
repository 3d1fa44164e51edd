# shellcheck shell=bash
# The first install on a device where Debian's 10-cgi is enabled: the snippet
# works beside it, and 10-cgi (not the snippet) runs the program under its
# file name too, /cgi-bin/list_profiles, with or without a path after it.
guest_apt purge-again / purge "${names[@]}"
run 'lighty-enable-mod cgi >/dev/null && systemctl restart lighttpd.service'
guest_apt first-install-cgi "$first" install "${first_files[@]}"
sim_pid=$(service_up)
snippet_enabled || fail "the first install beside 10-cgi did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
expect_status "$schema_url" 200 schema/brevix1.xsd
expect_status /cgi-bin/list_profiles 200 "$expected"
expect_status /cgi-bin/list_profiles/extra 200 "$expected"
expect_status /cgi-bin/list_profiles.cgi/extra 404
say "ok: first install beside 10-cgi: the document and the schema served; 10-cgi also runs it as /cgi-bin/list_profiles and /cgi-bin/list_profiles/extra (the profile list); /cgi-bin/list_profiles.cgi/extra is 404"
