#!/usr/bin/env bash
# Prints a lighttpd configuration that serves one CGI program at
# /cgi-bin/list_profiles.cgi on 127.0.0.1.
# Usage: scripts/lighttpd-conf.sh CGI_PROGRAM PORT STATE_DIR
set -euo pipefail
cgi=$(realpath "$1")
port=$2
state=$(realpath "$3")
mkdir -p "$state/htdocs"
cat <<CONF
server.document-root = "$state/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.pid-file = "$state/lighttpd.pid"
server.errorlog = "$state/error.log"
server.modules = ( "mod_alias", "mod_cgi" )
alias.url = ( "/cgi-bin/list_profiles.cgi" => "$cgi" )
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ( "" => "" )
}
CONF
