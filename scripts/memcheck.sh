#!/usr/bin/env bash
# Runs list_profiles under valgrind's memcheck on every request path: the
# profile list, error 40, error 10, both capture failures, and standard
# output closed or full. A memory error or a definitely lost block fails, and
# so does an answer other than the one the path calls for.
# Usage: scripts/memcheck.sh [BUILD_DIR]  (default: build, of the default preset)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
cd "$top"
scripts/deps.sh valgrind

program=$build/list_profiles
no_profiles=$build/tests/list_profiles_no_profiles      # get_profiles yields no table
scripted_cgi=$build/tests/list_profiles_scripted_cgi    # a CGI library told to fail a call
for p in "$program" "$no_profiles" "$scripted_cgi"; do
    [ -x "$p" ] || { echo "memcheck: $p is not built" >&2; exit 1; }
done
logs=$build/memcheck
rm -rf "$logs" && mkdir -p "$logs"

# The error-10 path writes a line to the system log: where this machine has
# one, that line goes to /dev/null in a private mount namespace instead.
private_log=()
if [ -e /dev/log ] && [ "$(id -u)" -eq 0 ]; then
    private_log=(unshare --mount sh -c 'mount --bind /dev/null /dev/log && exec "$0" "$@"')
fi

failures=0
# check NAME WANT_STATUS WANT_TEXT STDOUT ENV... -- PROGRAM: one path under
# memcheck. WANT_TEXT must be in standard output ("" : it must stay empty);
# STDOUT is capture, closed or full.
check() {
    local name=$1 want_status=$2 want_text=$3 out_mode=$4
    shift 4
    local env=()
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    local log=$logs/$name.log out=$logs/$name.out err=$logs/$name.err status=0
    local cmd=(env -i "${env[@]}" "${private_log[@]}" valgrind --tool=memcheck -q
               --error-exitcode=99 --leak-check=full --show-leak-kinds=definite
               --errors-for-leak-kinds=definite --log-file="$log" "$@")
    case $out_mode in
        capture) "${cmd[@]}" >"$out" 2>"$err" </dev/null || status=$? ;;
        closed)  "${cmd[@]}" >&- 2>"$err" </dev/null || status=$?; : >"$out" ;;
        full)    "${cmd[@]}" >/dev/full 2>"$err" </dev/null || status=$?; : >"$out" ;;
    esac
    local problem=""
    if [ "$status" -eq 99 ]; then
        problem="memcheck found errors"
    elif [ "$status" -ne "$want_status" ]; then
        problem="exit status $status, not $want_status"
    elif [ -z "$want_text" ] && [ -s "$out" ]; then
        problem="wrote to standard output"
    elif [ -n "$want_text" ] && ! grep -qF -- "$want_text" "$out"; then
        problem="no \"$want_text\" in the answer"
    elif [ -n "$want_text" ] && [ "$(tail -n 1 "$out")" != "</BrevixResponse>" ]; then
        problem="document cut short"
    fi
    if [ -n "$problem" ]; then
        echo "memcheck: $name: FAILED: $problem" >&2
        sed 's/^/    /' "$log" "$err" >&2
        failures=$((failures + 1))
    else
        echo "memcheck: $name: ok"
    fi
}

get=(REQUEST_METHOD=GET)
check profile_list        0   "<ListProfilesSuccess>" capture "${get[@]}" QUERY_STRING=schemaversion=1.3 -- "$program"
check error_40            0   "<ErrorCode>40</ErrorCode>" capture "${get[@]}" QUERY_STRING=schemaversion=2 -- "$program"
check error_10            0   "<ErrorCode>10</ErrorCode>" capture "${get[@]}" QUERY_STRING= -- "$no_profiles"
check no_request_method   255 ""  capture QUERY_STRING=schemaversion=1.3 -- "$program"
check query_fails         255 ""  capture "${get[@]}" SCRIPTED_CGI_FAIL=CGI_get_query -- "$scripted_cgi"
check stdout_full         0   ""  full    "${get[@]}" QUERY_STRING= -- "$program"
check stdout_closed       0   ""  closed  "${get[@]}" QUERY_STRING=schemaversion=2 -- "$program"
check error_10_closed     0   ""  closed  "${get[@]}" QUERY_STRING= -- "$no_profiles"
check hostile_query       0   "<ErrorCode>40</ErrorCode>" capture "${get[@]}" \
    "QUERY_STRING=a=%zz%4&%00=%+1&schemaversion=1%252E3&$(head -c 60000 /dev/zero | tr '\0' '%')" -- "$program"

if [ "$failures" -ne 0 ]; then
    echo "memcheck: $failures path(s) failed; logs in $logs" >&2
    exit 1
fi
echo "memcheck: every path clean"
