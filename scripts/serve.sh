#!/usr/bin/env bash
# Builds list_profiles and serves it behind lighttpd on 127.0.0.1 until
# interrupted, with the package's lighttpd settings: the CGI, and the schema
# of its documents where they name it. Usage: scripts/serve.sh [PORT]
# (default 8080)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8080}

"$top/scripts/deps.sh"
cmake --preset default -S "$top" >/dev/null
cmake --build "$top/build" --target list_profiles -j "$(nproc)"

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
# The package's lighttpd snippet, for this tree's CGI and schema.
"$top/scripts/lighttpd-conf.sh" "$top/build/list_profiles" "$port" "$state" >"$state/lighttpd.conf"
lighttpd -tt -f "$state/lighttpd.conf"

echo "Serving list_profiles on http://127.0.0.1:$port/cgi-bin/list_profiles.cgi (Ctrl-C stops)"
echo "Try: curl -i 'http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3'"
echo "The schema: http://127.0.0.1:$port/corvane/http_cgi/brevix1/brevix1.xsd"
lighttpd -D -f "$state/lighttpd.conf"
