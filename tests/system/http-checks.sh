#!/usr/bin/env bash
# Checks list_profiles as a web server serves it with the project's
# configuration (lighttpd, Apache, nginx with fcgiwrap, busybox httpd), from
# the host over 127.0.0.1:PORT:
#   - the profile list and the error-40 document, byte for byte, with their
#     status and content type;
#   - a POST with a form body, and one with a body larger than any pipe or
#     socket buffer: the whole profile list (the query decides; the program
#     takes the body in, so the answer is never cut);
#   - chunked POSTs of 1 MiB (no length: Apache's mod_cgid then sets no
#     CONTENT_LENGTH), each answered whole;
#   - a HEAD: the header lines and no body;
#   - a stalled client (a POST that declares 1000 bytes, sends 10 and holds
#     the connection): no process of the program is left once the body's
#     drain has passed its bound (2 s after the document);
#   - the schema at the path that the documents name, byte for byte, and
#     xmllint validates the served documents against the served schema;
#   - nothing else of the packages is served: no listing, the program under
#     no other name, no other path to the schema (each answered 403 or 404);
#   - a load round: many connections for a bounded time, GET and POST, every
#     answer compared (build/tests/http_check load).
# Prints one line per check passed; exits 1 at the first failure. The
# answers are kept in WORK_DIR/served/.
#
# Usage: tests/system/http-checks.sh [--path-info] [--cgi-bin] [--large-posts] PORT WORK_DIR
#   --path-info  the web server runs the program for any path below its name
#                (busybox httpd, as CGI's PATH_INFO): such a path must give
#                exactly the profile list; without it, a 403 or 404
#   --cgi-bin    the administrator's configuration also runs every program
#                of /usr/lib/cgi-bin at /cgi-bin/ (Debian's lighttpd 10-cgi):
#                /cgi-bin/list_profiles and a path below it must give exactly
#                the profile list, and /cgi-bin/ a 403 (no listing)
#   --large-posts  POSTs of 10 and 64 MiB (BREVIX_LARGE_POST_MIB), each with a
#                length and chunked: status 200 and the whole profile list
#                (the program reads a body of any size that arrives within
#                the drain's 2 s)
# BREVIX_LOAD_SECONDS and BREVIX_LOAD_CONNECTIONS size the load round
# (default 20 s, 16 connections); BREVIX_CHUNKED_POSTS is the number of
# chunked POSTs (default 3).
# BREVIX_HTTP_CHECK names the web client (default build/tests/http_check;
# the installed tests' own on a device).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
path_info=0
cgi_bin=0
large_posts=0
while :; do
  case ${1:-} in
  --path-info) path_info=1 ;;
  --cgi-bin) cgi_bin=1 ;;
  --large-posts) large_posts=1 ;;
  *) break ;;
  esac
  shift
done
port=$1
work=$2
say() { echo "http: $*"; }
fail() { echo "http: FAILED: $*" >&2; exit 1; }
http_check=${BREVIX_HTTP_CHECK:-$top/build/tests/http_check}
[ -x "$http_check" ] || fail "$http_check is not built"

base=http://127.0.0.1:$port
mkdir -p "$work/expected" "$work/served"
for document in profile_list invalid_version internal_error; do
  "$http_check" print "$document" >"$work/expected/$document.xml"
done

# get NAME PATH WANT_STATUS [WANT_TYPE [CURL_OPTION...]]: fetches PATH into
# served/NAME; the status (WANT_STATUS, or one of "403|404") and the content
# type must be the ones named.
get() {
  local name=$1 path=$2 want_status=$3 want_type=${4:-}
  shift $(($# < 4 ? $# : 4))
  local meta
  meta=$(curl -sS "$@" -o "$work/served/$name" -w '%{http_code} %{content_type}' "$base$path") ||
    fail "curl $path${*:+ ($*)}"
  case "|$want_status|" in
    *"|${meta%% *}|"*) ;;
    *) fail "$path: status ${meta%% *}, not $want_status" ;;
  esac
  [ -z "$want_type" ] || [ "${meta#* }" = "$want_type" ] ||
    fail "$path: content type '${meta#* }', not '$want_type'"
}
# same EXPECTED NAME WHAT: served/NAME is byte for byte EXPECTED.
same() {
  cmp -s "$1" "$work/served/$2" || { diff -u "$1" "$work/served/$2" >&2 || true; fail "$3 differs"; }
}

xml_type="text/xml; charset=utf-8"
get profile_list "/cgi-bin/list_profiles.cgi?schemaversion=1.3" 200 "$xml_type"
same "$work/expected/profile_list.xml" profile_list "the profile list"
get invalid_version "/cgi-bin/list_profiles.cgi?schemaversion=2" 200 "$xml_type"
same "$work/expected/invalid_version.xml" invalid_version "the error-40 document"
say "ok: the profile list and the error-40 document, byte for byte, $xml_type"

printf 'schemaversion=2&channel=1&strength=50' >"$work/form-body"
head -c $((1024 * 1024 - 1)) /dev/zero | tr '\0' b >"$work/large-body"
for body in form-body large-body; do
  get "post-$body" "/cgi-bin/list_profiles.cgi?schemaversion=1.3" 200 "$xml_type" \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary "@$work/$body"
  same "$work/expected/profile_list.xml" "post-$body" "the answer of a POST ($body)"
done
say "ok: a POST with a form body, and one of $(stat -c %s "$work/large-body") bytes: the whole profile list"

# A chunked body has no length: the answer must still be whole (the program
# reads the body to its end before it exits).
posts=${BREVIX_CHUNKED_POSTS:-3} whole=0
for i in $(seq "$posts"); do
  curl -sS -m 30 -o "$work/served/post-chunked" -H 'Transfer-Encoding: chunked' \
    -H 'Content-Type: application/octet-stream' --data-binary "@$work/large-body" \
    "$base/cgi-bin/list_profiles.cgi?schemaversion=1.3" 2>"$work/served/post-chunked.err" &&
    cmp -s "$work/expected/profile_list.xml" "$work/served/post-chunked" && whole=$((whole + 1))
done
say "chunked POSTs of $(stat -c %s "$work/large-body") bytes: $whole of $posts whole, $((posts - whole)) cut"
[ "$whole" -eq "$posts" ] || { cat "$work/served/post-chunked.err" >&2; fail "$((posts - whole)) of $posts chunked POSTs got no whole answer"; }
say "ok: every chunked POST answered with the whole profile list"

if [ "$large_posts" = 1 ]; then
  for mib in ${BREVIX_LARGE_POST_MIB:-10 64}; do
    head -c $((mib * 1024 * 1024)) /dev/zero | tr '\0' b >"$work/body-$mib"
    for how in length chunked; do
      chunked=()
      [ "$how" = length ] || chunked=(-H 'Transfer-Encoding: chunked')
      name=post-$mib-mib-$how
      meta=$(curl -sS -m 60 -o "$work/served/$name" -w '%{http_code} %{time_total}' "${chunked[@]}" \
               -H 'Content-Type: application/octet-stream' --data-binary "@$work/body-$mib" \
               "$base/cgi-bin/list_profiles.cgi?schemaversion=1.3" 2>"$work/served/$name.err") ||
        fail "a POST of $mib MiB ($how): $(cat "$work/served/$name.err")"
      [ "${meta%% *}" = 200 ] || fail "a POST of $mib MiB ($how): status ${meta%% *}, not 200"
      same "$work/expected/profile_list.xml" "$name" "the answer of a POST of $mib MiB ($how)"
      say "a POST of $mib MiB ($how): status 200, the whole profile list ($(stat -c %s "$work/served/$name") bytes) in ${meta#* } s"
    done
    rm -f "$work/body-$mib"
  done
  sizes=${BREVIX_LARGE_POST_MIB:-10 64}
  say "ok: POSTs of ${sizes// / and } MiB, with a length and chunked: the whole profile list"
fi

# raw_request REQUEST OUT: sends REQUEST (HTTP/1.0: the web server closes the
# connection after its answer) and keeps the answer, waiting at most 10 s.
raw_request() {
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to port $port"
  printf '%b' "$1" >&"$fd"
  timeout 10 cat <&"$fd" >"$2" || true
  exec {fd}>&-
}
# A HEAD is answered with the header lines and nothing after them.
raw_request 'HEAD /cgi-bin/list_profiles.cgi?schemaversion=1.3 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' \
  "$work/served/head"
head_bytes=0
{
  while IFS= read -r line; do
    head_bytes=$((head_bytes + ${#line} + 1))
    [ -n "${line%$'\r'}" ] || break
  done
} <"$work/served/head"
head -n 1 "$work/served/head" | grep -q ' 200 ' || { cat "$work/served/head" >&2; fail "HEAD: no status 200"; }
body_bytes=$(($(stat -c %s "$work/served/head") - head_bytes))
say "HEAD: $body_bytes bytes after the header lines"
[ "$body_bytes" -eq 0 ] || fail "HEAD: a body of $body_bytes bytes"
say "ok: a HEAD gets the header lines and no body"

# cgi_processes TOKEN: the processes whose environment holds TOKEN (the
# query of one request: no other process of the machine has it).
cgi_processes() {
  { grep -lasF -- "$1" /proc/[0-9]*/environ 2>/dev/null || true; } | wc -l
}
# A stalled client: the program may wait for the body a while, never for as
# long as the client holds the connection. Some web servers take in the
# whole body before they start the program: then none starts at all.
token=stall-$$-$RANDOM
stall_limit=${BREVIX_STALL_SECONDS:-5}
exec {stalled}<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to port $port"
printf 'POST /cgi-bin/list_profiles.cgi?schemaversion=1.3&%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n0123456789' \
  "$token" >&"$stalled"
start=$EPOCHREALTIME first="" last=""
while :; do
  now=$EPOCHREALTIME
  if [ "$(cgi_processes "$token")" -gt 0 ]; then
    first=${first:-$now} last=$now
  elif [ -n "$first" ]; then
    break
  fi
  awk -v a="$start" -v b="$now" -v l="$stall_limit" 'BEGIN { exit !(b - a >= l) }' && break
  sleep 0.1
done
left=$(cgi_processes "$token")
exec {stalled}>&-
if [ -z "$first" ]; then
  say "stalled client (1000 bytes declared, 10 sent): no process of the program started in $stall_limit s"
else
  say "stalled client (1000 bytes declared, 10 sent): a process of the program for $(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.1f", b - a }') s"
fi
[ "$left" -eq 0 ] || fail "stalled client: $left process(es) of the program still waiting after $stall_limit s"
say "ok: a stalled client holds no process of the program past $stall_limit s"

schema_path=/corvane/http_cgi/brevix1/brevix1.xsd
grep -qF "http://www.velquor.com$schema_path\"" "$work/served/profile_list" ||
  fail "the documents do not name $schema_path"
get schema "$schema_path" 200 application/xml
same "$top/schema/brevix1.xsd" schema "the served schema"
xmllint --noout --schema "$work/served/schema" "$work/served/profile_list" \
  "$work/served/invalid_version" 2>"$work/xmllint.log" ||
  { cat "$work/xmllint.log" >&2; fail "xmllint: the served documents do not validate"; }
say "ok: the schema served at $schema_path; xmllint validates both documents against it"

cgi_bin_paths=(/cgi-bin/ /cgi-bin/list_profiles /cgi-bin/list_profiles/x)
if [ "$cgi_bin" = 1 ]; then
  get cgi_bin_listing /cgi-bin/ 403
  for path in /cgi-bin/list_profiles /cgi-bin/list_profiles/x; do
    get cgi_bin "$path" 200 "$xml_type"
    same "$work/expected/profile_list.xml" cgi_bin "the answer at $path"
  done
  say "ok: the administrator's /cgi-bin/ runs the program under its file name, with a path below it too (the profile list), and lists nothing (403)"
  cgi_bin_paths=()
fi
for path in "${cgi_bin_paths[@]}" /cgi-bin/list_profiles.c \
            /cgi-bin/list_profiles.cgi~ /usr/lib/cgi-bin/list_profiles \
            /corvane/http_cgi/brevix1/ /corvane/http_cgi/ /corvane/http_cgi/brevix1/brevix1.xsd/x \
            /corvane/http_cgi/brevix1/brevix1 /brevix/brevix1.xsd /usr/share/brevix/brevix1.xsd; do
  get other "$path" "403|404"
done
if [ "$path_info" = 1 ]; then
  get path_info /cgi-bin/list_profiles.cgi/x 200 "$xml_type"
  same "$work/expected/profile_list.xml" path_info "the answer below the program's name"
  say "ok: nothing else of the packages is served (no listing, no program under another name; a path below its name runs it, as PATH_INFO)"
else
  get other /cgi-bin/list_profiles.cgi/x "403|404"
  say "ok: nothing else of the packages is served (no listing, no program under another name)"
fi

load=$("$http_check" load 127.0.0.1 "$port" "${BREVIX_LOAD_SECONDS:-20}" \
         "${BREVIX_LOAD_CONNECTIONS:-16}") || fail "$load"
say "ok: $load"
