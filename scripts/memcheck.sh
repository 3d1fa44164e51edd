#!/usr/bin/env bash
# Runs list_profiles under valgrind's memcheck on every request path: the
# profile list, error 40, error 10, both capture failures, standard output
# closed or full, and hostile queries. Then the video service client's
# failure paths (no bus, no GIO, no service, a refused write) and its plain
# reads and writes, against a private bus and the project's video service. A
# memory error or a definitely lost block fails, and so does an answer other
# than the one the path calls for.
# Usage: scripts/memcheck.sh [BUILD_DIR]  (default: build, of the default preset)
#        scripts/memcheck.sh --installed LOG_DIR [OPTION PATH]...
# With BUILD_DIR, the programs are that build's and the logs go to
# BUILD_DIR/memcheck. With --installed, the programs are the installed ones
# (the packages' CGI and simulator, the installed tests' builds in
# /usr/libexec/installed-tests/brevix) and the logs go to LOG_DIR. Either way
# each program can be named on its own: --list-profiles, --no-profiles,
# --scripted-cgi, --client-driver, --service. --paths requests or --paths
# client runs only the request paths or only the client's (default: all).
# BREVIX_MEMCHECK_OPTIONS: more valgrind options, as the 32-bit ARM target
# needs for its stack clash probes (scripts/stack-probe-band.sh).
# BREVIX_MEMCHECK_SECONDS bounds each path's run (default 600): a path that
# hangs fails, saying so, instead of holding the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [BUILD_DIR | --installed LOG_DIR] [--list-profiles|--no-profiles|--scripted-cgi|--client-driver|--service PATH | --paths all|requests|client]..." >&2; exit 2; }
paths=all
if [ "${1:-}" = --installed ]; then
    [ $# -ge 2 ] || usage
    installed=/usr/libexec/installed-tests/brevix
    program=/usr/lib/cgi-bin/list_profiles
    no_profiles=$installed/list_profiles_no_profiles
    scripted_cgi=$installed/list_profiles_scripted_cgi
    client=$installed/video_client_driver
    service=/usr/sbin/video_service_sim
    logs=$(realpath -m "$2")
    shift 2
else
    build=$top/build
    if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
        build=$1
        shift
    fi
    build=$(cd "$build" && pwd)
    program=$build/list_profiles
    no_profiles=$build/tests/list_profiles_no_profiles      # get_profiles yields no table
    scripted_cgi=$build/tests/list_profiles_scripted_cgi    # a CGI library told to fail a call
    client=$build/tests/video_client_driver                 # client calls given as words
    service=$build/video_service_sim
    logs=$build/memcheck
    rm -rf "$logs"
fi
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
        --list-profiles) program=$2 ;;
        --no-profiles)   no_profiles=$2 ;;
        --scripted-cgi)  scripted_cgi=$2 ;;
        --client-driver) client=$2 ;;
        --service)       service=$2 ;;
        --paths)         paths=$2; case $paths in all|requests|client) ;; *) usage ;; esac ;;
        *) usage ;;
    esac
    shift 2
done
cd "$top"
# On the camera valgrind is installed and nothing else is (no apt, no compilers).
command -v valgrind >/dev/null || scripts/deps.sh memcheck

# The programs of the paths that run: the request paths need no video service.
needed=()
[ "$paths" = client ] || needed+=("$program" "$no_profiles" "$scripted_cgi")
[ "$paths" = requests ] || needed+=("$client" "$service")
for p in "${needed[@]}"; do
    [ -x "$p" ] || { echo "memcheck: $p is not built" >&2; exit 1; }
done
mkdir -p "$logs"

# The error-10 path and the client's failures write lines to the system log:
# where this machine has one, they go to /dev/null in a private mount
# namespace instead.
private_log=()
if [ -e /dev/log ] && [ "$(id -u)" -eq 0 ]; then
    private_log=(unshare --mount sh -c 'mount --bind /dev/null /dev/log && exec "$0" "$@"')
fi

# GLib's slice allocator would hand out a GError or a GVariant from blocks of
# its own, where no leak can be told; with these every GLib allocation is a
# malloc block, cleared when freed.
glib_env=(G_SLICE=always-malloc G_DEBUG=gc-friendly)

failures=0
bound=${BREVIX_MEMCHECK_SECONDS:-600}
# run_memcheck NAME STDOUT ENV... -- PROGRAM [ARG...]: runs one path under
# memcheck with exactly ENV (and glib_env); STDOUT is capture, closed or full;
# standard input is the file $input (a request body) or /dev/null. The CGI
# runs confined under memcheck too: valgrind passes its filter on to the
# kernel, where it holds for valgrind's own calls as well, so valgrind makes
# no FIFOs for gdb (--vgdb=no), which it could not remove at exit.
# Leaves the output in $logs/NAME.out and the exit status in $status.
input=/dev/null
run_memcheck() {
    local name=$1 out_mode=$2
    shift 2
    local env=("${glib_env[@]}")
    while [ "$1" != "--" ]; do env+=("$1"); shift; done
    shift
    local log=$logs/$name.log out=$logs/$name.out err=$logs/$name.err
    local cmd=(timeout -k 10 "$bound" env -i "${env[@]}" "${private_log[@]}" valgrind --tool=memcheck -q --vgdb=no
               --error-exitcode=99 --leak-check=full --show-leak-kinds=definite
               --errors-for-leak-kinds=definite ${BREVIX_MEMCHECK_OPTIONS:-} --log-file="$log" "$@")
    status=0
    case $out_mode in
        capture) "${cmd[@]}" >"$out" 2>"$err" <"$input" || status=$? ;;
        closed)  "${cmd[@]}" >&- 2>"$err" <"$input" || status=$?; : >"$out" ;;
        full)    "${cmd[@]}" >/dev/full 2>"$err" <"$input" || status=$?; : >"$out" ;;
    esac
}

# verdict NAME PROBLEM: reports the path, failed when PROBLEM is not empty.
verdict() {
    if [ -n "$2" ]; then
        echo "memcheck: $1: FAILED: $2" >&2
        sed 's/^/    /' "$logs/$1.log" "$logs/$1.err" >&2
        failures=$((failures + 1))
    else
        echo "memcheck: $1: ok"
    fi
}

# check NAME WANT_STATUS WANT_TEXT STDOUT ENV... -- PROGRAM: one request path.
# WANT_TEXT must be in the document ("" : standard output must stay empty).
check() {
    [ "$paths" != client ] || return 0
    local name=$1 want_status=$2 want_text=$3
    shift 3
    run_memcheck "$name" "$@"
    local out=$logs/$name.out problem=""
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        problem="did not end within $bound s"
    elif [ "$status" -eq 99 ]; then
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
    verdict "$name" "$problem"
}

# check_client NAME WANT ENV... -- CALL...: client calls in one process; WANT
# is its whole output, one line per call, lines separated by spaces.
check_client() {
    local name=$1 want=$2
    shift 2
    run_memcheck "$name" capture "$@"
    local have problem=""
    have=$(tr '\n' ' ' <"$logs/$name.out" | sed 's/ $//')
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        problem="did not end within $bound s"
    elif [ "$status" -eq 99 ]; then
        problem="memcheck found errors"
    elif [ "$status" -ne 0 ]; then
        problem="exit status $status"
    elif [ "$have" != "$want" ]; then
        problem="answered \"$have\", not \"$want\""
    fi
    verdict "$name" "$problem"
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
# Names without "=" take more room decoded than as sent.
bare=$(printf 'n&%.0s' $(seq 3000))
check bare_names          0   "<ErrorCode>40</ErrorCode>" capture "${get[@]}" \
    "QUERY_STRING=${bare}schemaversion=2&${bare}n" -- "$program"
# A request body that the drain reads: a part of it by its CONTENT_LENGTH,
# and all of it to its end when there is no length (a chunked request).
input=$logs/body
head -c 20000 /dev/zero | tr '\0' b >"$input"
check post_body           0   "<ListProfilesSuccess>" capture REQUEST_METHOD=POST \
    QUERY_STRING=schemaversion=1.3 CONTENT_LENGTH=12000 -- "$program"
check post_no_length      0   "<ErrorCode>40</ErrorCode>" capture REQUEST_METHOD=POST \
    QUERY_STRING=schemaversion=2 -- "$program"
input=/dev/null

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "memcheck: $failures path(s) failed; logs in $logs" >&2
        exit 1
    fi
    echo "memcheck: every path clean"
    exit 0
}
[ "$paths" != requests ] || finish

# The client: a private bus (and, for the last paths, the video service on it).
bus_dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$bus_dir"
}
trap cleanup EXIT
# await FILE TEXT: waits up to 10 s for TEXT in FILE, which a child writes.
await() {
    for _ in $(seq 200); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "memcheck: no \"$2\" in $1" >&2
    exit 1
}
bus=unix:path=$bus_dir/bus
# A bus of the suite's own configuration: no session bus setup needed (the
# camera has none).
sed "s|@LISTEN@|$bus|" tests/support/private_bus.conf >"$bus_dir/bus.conf"
dbus-daemon --config-file="$bus_dir/bus.conf" --nofork --nosyslog --nopidfile --print-address \
    >"$bus_dir/address" 2>"$bus_dir/bus.log" &
pids+=($!)
await "$bus_dir/address" "unix:"
mkdir "$bus_dir/fake"
echo "not a library" >"$bus_dir/fake/libgio-2.0.so.0"

check_client client_no_bus "(null) -1 FALSE FALSE" DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_dir/none -- \
    "$client" getter strength 1 num setter strength 10 1 setter max_gop_length abc 1
check_client client_no_gio "(null) FALSE -1" DBUS_SYSTEM_BUS_ADDRESS=$bus LD_LIBRARY_PATH=$bus_dir/fake -- \
    "$client" getter strength 1 setter strength 10 1 num
check_client client_no_service "(null) FALSE -1" DBUS_SYSTEM_BUS_ADDRESS=$bus -- \
    "$client" getter strength 1 setter strength 10 1 num
"$service" --address "$bus" --channels 2 --fail-writes 2 >"$bus_dir/ready" 2>&1 &
pids+=($!)
await "$bus_dir/ready" "ready"
check_client client_service "off (null) FALSE TRUE FALSE 2" DBUS_SYSTEM_BUS_ADDRESS=$bus -- \
    "$client" getter strength 1 getter strength quad setter strength 10 2 setter strength 10 1 \
    setter strength 10 1.0 num

finish
