#!/usr/bin/env bash
# Prints what one request for the profile list (a GET with
# schemaversion=1.3, in a bare CGI environment) costs PROGRAM in
# instructions: callgrind's total, the dynamic loader included. The count
# is the same on every run of the same file.
# Usage: bench/count_instructions.sh PROGRAM PROFILE [OUT]
#   PROFILE  where callgrind's profile goes (its log beside it, PROFILE.log)
#   OUT      where the program's standard output goes (default /dev/null)
set -euo pipefail
program=$1 profile=$2 out=${3:-/dev/null}
env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=schemaversion=1.3 \
    SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cgi-bin/list_profiles.cgi \
    valgrind --tool=callgrind --callgrind-out-file="$profile" "$program" \
    >"$out" 2>"$profile.log"
awk '/^summary:/ { print $2 }' "$profile"
