# shellcheck shell=bash
# Purge: none of the packages' files left, nor the note of the
# administrator's choice, no dangling link; lighttpd restarts. A fresh
# install after it is as the first.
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

guest_apt fresh-install "$later" install "${later_files[@]}"
sim_pid=$(service_up)
snippet_enabled || fail "the install after a purge did not enable the snippet"
expect_status "$profiles_url" 200 "$expected"
say "ok: fresh install after the purge: as the first (enabled, 200, com.velquor.Video1 owned, pid $sim_pid)"
