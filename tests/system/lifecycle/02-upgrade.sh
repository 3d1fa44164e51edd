# shellcheck shell=bash
# Upgrade of both packages to the later version, with a stream of requests
# made in the guest all the while: every answer whole, exact and 200. The
# later snippet differs, so lighttpd reloads gracefully, once, in the same
# process; it is never restarted.
lighttpd_pid=$(lighttpd_up)
starts=$(lighttpd_starts)
streams=2
for n in $(seq "$streams"); do stream_start "$n" /var/tmp/brevix/profile_list.xml; done
streams_started "$streams"
upgrade_started=$SECONDS
guest_apt upgrade "$later" install "${later_files[@]}"
upgrade_took=$((SECONDS - upgrade_started))
sleep 2
streams_stop "$streams"
streams_figures $(seq "$streams")
say "upgrade: $requests requests during the upgrade ($upgrade_took s of apt): $failed failed, $wrong wrong"
for name in "${names[@]}"; do
  [ "$(installed_version "$name")" = "$later_version" ] || fail "$name is not at $later_version after the upgrade"
done
sim_pid=$(service_up)
[ "$(lighttpd_up)" = "$lighttpd_pid" ] || fail "the upgrade restarted lighttpd"
[ "$(lighttpd_starts)" = $((starts + 1)) ] ||
  fail "lighttpd was not reloaded once for the changed snippet ($starts starts before, $(lighttpd_starts) after)"
expect_status "$profiles_url" 200 "$expected"
say "ok: upgrade to $later_version: 0 failed or wrong answers; lighttpd reloaded gracefully once for the changed snippet, in the same process (pid $lighttpd_pid); the service active and its name owned (pid $sim_pid)"
