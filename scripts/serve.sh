#!/usr/bin/env bash
# Builds list_profiles and serves it behind lighttpd on 127.0.0.1 until
# interrupted or killed, with the package's lighttpd settings: the CGI, and the schema
# of its documents where they name it. Usage: scripts/serve.sh [PORT]
# (default 8080)
set -euo pipefail
# lighttpd is in /usr/sbin, which a normal user's PATH lacks.
PATH=$PATH:/usr/sbin:/sbin
top=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8080}

"$top/scripts/deps.sh" serve
cmake --preset default -S "$top" >/dev/null
cmake --build "$top/build" --target list_profiles -j "$(nproc)"

# The server's configuration and log, kept in the build tree for a look after
# it stops (nothing is left to clean up, however the script ends).
state=$top/build/serve-$port
mkdir -p "$state"
# The package's lighttpd snippet, for this tree's CGI and schema.
"$top/scripts/lighttpd-conf.sh" "$top/build/list_profiles" "$port" "$state" >"$state/lighttpd.conf"
lighttpd -tt -f "$state/lighttpd.conf"

echo "Serving list_profiles on http://127.0.0.1:$port/cgi-bin/list_profiles.cgi (Ctrl-C stops)"
echo "Try: curl -i 'http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3'"
echo "The schema: http://127.0.0.1:$port/corvane/http_cgi/brevix1/brevix1.xsd"
echo "lighttpd logs to $state/error.log"
# lighttpd goes with the script however it ends. Its parent-death signal
# ends it whenever the script dies, SIGKILL included (the shell in between
# runs it only if the script still lived once that was set); a signal that the
# script traps stops it first, so that the script ends only once the server
# has, its port free. (Exec'd as the script itself, lighttpd would outlive a
# closed terminal: it takes HUP as "reopen the log".)
setpriv --pdeathsig TERM -- sh -c 'parent=$1; shift; [ "$PPID" = "$parent" ] && exec "$@"' \
  sh "$$" lighttpd -D -f "$state/lighttpd.conf" &
server=$!
stop() {
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" || true
  trap - "$1"
  kill -"$1" "$$"
}
for signal in HUP INT TERM; do
  trap "stop $signal" "$signal"
done
wait "$server"
