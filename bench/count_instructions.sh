#!/usr/bin/env bash
# Prints what one request for the profile list (a GET with
# schemaversion=1.3, in a bare CGI environment) costs PROGRAM in
# instructions: callgrind's total, the dynamic loader included. The count
# is the same on every run of the same file.
# Usage: bench/count_instructions.sh WITHOUT_SECCOMP PROGRAM PROFILE [OUT]
#   WITHOUT_SECCOMP  the without_seccomp program (bench/without_seccomp.c):
#            callgrind runs under it, as on a kernel without seccomp filters,
#            for the CGI's own filter would refuse callgrind's profile at exit
#   PROFILE  where callgrind's profile goes (its log beside it, PROFILE.log)
#   OUT      where the program's standard output goes (default /dev/null)
set -euo pipefail
without_seccomp=$1 program=$2 profile=$3 out=${4:-/dev/null}
env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING=schemaversion=1.3 \
    SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cgi-bin/list_profiles.cgi \
    "$without_seccomp" valgrind --tool=callgrind --vgdb=no --callgrind-out-file="$profile" "$program" \
    >"$out" 2>"$profile.log" ||
  { echo "callgrind failed on $program: $(tail -n 2 "$profile.log")" >&2; exit 1; }
awk '/^summary:/ { print $2 }' "$profile"
