# shellcheck shell=bash
# Upgrade of both packages from the last release to this tree, with a
# stream of requests made in the guest all the while: every answer whole,
# exact and 200; the enabled snippet stays enabled and the service active.
# Where the upgrade changes the snippet, lighttpd reloads gracefully, once,
# in the same process; otherwise not at all. It is never restarted.
lighttpd_pid=$(lighttpd_up)
starts=$(lighttpd_starts)
streams=2
for n in $(seq "$streams"); do stream_start "$n" /var/tmp/brevix/profile_list.xml; done
streams_started "$streams"
upgrade_started=$SECONDS
guest_apt upgrade "$tree" install "${tree_files[@]}"
upgrade_took=$((SECONDS - upgrade_started))
sleep 2
streams_stop "$streams"
streams_figures $(seq "$streams")
say "upgrade from $release_version to $version: $requests requests during the upgrade ($upgrade_took s of apt): $failed failed, $wrong wrong"
for name in "${names[@]}"; do
  [ "$(installed_version "$name")" = "$version" ] || fail "$name is not at $version after the upgrade"
done
sim_pid=$(service_up)
snippet_enabled || fail "the upgrade from the release disabled the enabled snippet"
[ "$(lighttpd_up)" = "$lighttpd_pid" ] || fail "the upgrade restarted lighttpd"
[ "$(lighttpd_starts)" = $((starts + snippet_changes)) ] ||
  fail "lighttpd read its configuration $(($(lighttpd_starts) - starts)) times across the upgrade, not $snippet_changes (the snippet changed: $snippet_changes)"
expect_status "$profiles_url" 200 "$expected"
say "ok: upgrade from $release_version to $version: 0 failed or wrong answers; the snippet still enabled; lighttpd in the same process (pid $lighttpd_pid), reloaded $snippet_changes time(s) for a changed snippet; the service active and its name owned (pid $sim_pid)"
