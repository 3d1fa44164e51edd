#!/usr/bin/env bash
# Prints a lighttpd configuration of a server of our own on 127.0.0.1 that
# serves one CGI program at /cgi-bin/list_profiles.cgi and the response
# schema where the documents name it. The web server's settings for both are
# the package's own lighttpd snippet (debian/lighttpd/50-brevix-list-profiles.conf),
# taken as it stands with its installed paths pointed at the given files, so
# that the dev server, the tests and the package serve alike.
# Usage: scripts/lighttpd-conf.sh CGI_PROGRAM PORT STATE_DIR [SCHEMA]
#   SCHEMA defaults to this tree's schema/brevix1.xsd.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cgi=$(realpath "$1")
port=$2
state=$(realpath "$3")
schema=$(realpath "${4:-$top/schema/brevix1.xsd}")
snippet=$top/debian/lighttpd/50-brevix-list-profiles.conf
# Where the package installs the two files (debian/brevix-list-profiles.install).
installed_cgi=/usr/lib/cgi-bin/list_profiles
installed_schema=/usr/share/brevix/brevix1.xsd

for path in "$installed_cgi" "$installed_schema"; do
  grep -qF "\"$path\"" "$snippet" ||
    { echo "lighttpd-conf: $snippet does not name \"$path\"; update this script" >&2; exit 1; }
done
# The texts as sed replacements ("\", "&" and the delimiter "|" escaped).
replacement() { printf '%s' "$1" | sed 's/[\\&|]/\\&/g'; }

mkdir -p "$state/htdocs"
cat <<CONF
server.document-root = "$state/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$state/lighttpd.pid"
server.errorlog = "$state/error.log"
server.modules = ( )
# $snippet, for the files of this build:
CONF
sed -e "s|\"$installed_cgi\"|\"$(replacement "$cgi")\"|g" \
    -e "s|\"$installed_schema\"|\"$(replacement "$schema")\"|g" "$snippet"
