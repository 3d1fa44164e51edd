# shellcheck shell=bash
# Upgrade of both packages to the later version, with a stream of requests
# made in the guest all the while: every answer whole, exact and 200. The
# later snippet differs, so lighttpd reloads gracefully, once, in the same
# process; it is never restarted.
lighttpd_pid=$(lighttpd_up)
starts=$(lighttpd_starts)
streams=2
run "rm -rf /var/tmp/brevix/stream && mkdir -p /var/tmp/brevix/stream"
for n in $(seq "$streams"); do
  run "nohup bash /var/tmp/brevix/request-stream.sh /var/tmp/brevix/profile_list.xml \
         /var/tmp/brevix/stream/stop /var/tmp/brevix/stream/$n </dev/null >/dev/null 2>&1 &"
done
for _ in $(seq 60); do
  [ "$(run 'ls /var/tmp/brevix/stream/*.started 2>/dev/null | wc -l')" = "$streams" ] && break
  sleep 1
done
[ "$(run 'ls /var/tmp/brevix/stream/*.started 2>/dev/null | wc -l')" = "$streams" ] ||
  fail "the request streams did not start"
upgrade_started=$SECONDS
guest_apt upgrade "$later" install "${later_files[@]}"
upgrade_took=$((SECONDS - upgrade_started))
sleep 2
run 'touch /var/tmp/brevix/stream/stop'
for _ in $(seq 60); do
  [ "$(run 'ls /var/tmp/brevix/stream/[0-9] 2>/dev/null | wc -l')" = "$streams" ] && break
  sleep 1
done
read -r requests failed wrong < <(run 'cat /var/tmp/brevix/stream/[0-9]' |
  awk '{r += $1; f += $2; w += $3} END {print r + 0, f + 0, w + 0}')
say "upgrade: $requests requests during the upgrade ($upgrade_took s of apt): $failed failed, $wrong wrong"
if [ "$((failed + wrong))" -ne 0 ] || [ "$requests" -eq 0 ]; then
  run 'cat /var/tmp/brevix/stream/*.log' 2>/dev/null | head -n 40 >&2 || true
  fail "the upgrade lost requests"
fi
for name in "${names[@]}"; do
  [ "$(installed_version "$name")" = "$later_version" ] || fail "$name is not at $later_version after the upgrade"
done
sim_pid=$(service_up)
[ "$(lighttpd_up)" = "$lighttpd_pid" ] || fail "the upgrade restarted lighttpd"
[ "$(lighttpd_starts)" = $((starts + 1)) ] ||
  fail "lighttpd was not reloaded once for the changed snippet ($starts starts before, $(lighttpd_starts) after)"
expect_status "$profiles_url" 200 "$expected"
say "ok: upgrade to $later_version: 0 failed or wrong answers; lighttpd reloaded gracefully once for the changed snippet, in the same process (pid $lighttpd_pid); the service active and its name owned (pid $sim_pid)"
