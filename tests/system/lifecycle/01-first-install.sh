# shellcheck shell=bash
# First install of both packages, as the last release built them, with apt
# on the running system, and nothing else: the service is active and owns its name, the snippet is enabled and
# lighttpd serves the exact document within seconds, with a graceful reload
# (the same lighttpd process). Only the two exact URLs are the packages'.
lighttpd_pid=$(lighttpd_up)
guest_apt first-install "$release" install "${release_files[@]}"
sim_pid=$(service_up)
snippet_enabled || fail "the first install did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
expect_status "$schema_url" 200 schema/brevix1.xsd
# Without Debian's 10-cgi, nothing else runs the program.
for path in /cgi-bin/list_profiles /cgi-bin/list_profiles/extra /cgi-bin/list_profiles.cgi/extra \
            /cgi-bin/ /usr/lib/cgi-bin/list_profiles; do
  expect_status "$path" 404
done
[ "$(lighttpd_up)" = "$lighttpd_pid" ] || fail "the first install restarted lighttpd"
say "ok: first install of the release ($release_version): brevix-video-service-sim active, com.velquor.Video1 owned by brevix-video (pid $sim_pid); the snippet enabled, lighttpd reloaded in place (pid $lighttpd_pid); the document and the schema served, nothing else"
