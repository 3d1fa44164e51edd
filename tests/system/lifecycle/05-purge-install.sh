# shellcheck shell=bash
# Purge: none of the packages' files left, nor the note of the
# administrator's choice, no dangling link; lighttpd restarts. A fresh
# install of this tree after it is as the first, here on a device where Debian's 10-cgi
# is enabled: the snippet works beside it, and 10-cgi (not the snippet)
# runs the program under its file name too, /cgi-bin/list_profiles, with or
# without a path after it.
run 'dpkg-query -L brevix-list-profiles brevix-video-service-sim' >"$work/package-files"
guest_apt purge / purge "${names[@]}"
left=$(run 'while read -r f; do case $f in *brevix*|*video_service_sim*|*velquor*) [ ! -e "$f" ] || echo "$f";; esac; done
            [ ! -e /var/lib/brevix-list-profiles ] || echo /var/lib/brevix-list-profiles
            find /etc/lighttpd /etc/systemd /etc/dbus-1 /usr/share/dbus-1 -xtype l' <"$work/package-files")
[ -z "$left" ] || fail "left after the purge: $left"
run 'systemctl restart lighttpd.service' || fail "lighttpd does not restart after the purge"
lighttpd_up >/dev/null
expect_status "$profiles_url" 404
service_gone
say "ok: purge: none of the packages' files left, no dangling link; lighttpd restarts"

run 'lighty-enable-mod cgi >/dev/null && systemctl restart lighttpd.service'
guest_apt fresh-install-cgi "$tree" install "${tree_files[@]}"
sim_pid=$(service_up)
snippet_enabled || fail "the install after a purge, beside 10-cgi, did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
expect_status "$schema_url" 200 schema/brevix1.xsd
expect_status /cgi-bin/list_profiles 200 "$expected"
expect_status /cgi-bin/list_profiles/extra 200 "$expected"
expect_status /cgi-bin/list_profiles.cgi/extra 404
say "ok: fresh install after the purge, beside 10-cgi: as the first (enabled, 200, com.velquor.Video1 owned, pid $sim_pid); the schema served; 10-cgi also runs it as /cgi-bin/list_profiles and /cgi-bin/list_profiles/extra (the profile list); /cgi-bin/list_profiles.cgi/extra is 404"
