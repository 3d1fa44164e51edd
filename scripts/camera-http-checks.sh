#!/usr/bin/env bash
# Checks list_profiles as the camera's web server serves it, from the host
# over 127.0.0.1:PORT, with the package's lighttpd snippet:
#   - the profile list and the error-40 document, byte for byte, with their
#     status and content type;
#   - the schema at the path that the documents name, byte for byte, and
#     xmllint validates the served documents against the served schema;
#   - nothing else of the packages is served;
#   - a load round: many connections for a bounded time, every answer
#     compared (build/tests/http_check load).
# Prints one line per check passed; exits 1 at the first failure. The
# answers are kept in WORK_DIR/served/.
#
# Usage: scripts/camera-http-checks.sh PORT WORK_DIR
# BREVIX_LOAD_SECONDS and BREVIX_LOAD_CONNECTIONS size the load round
# (default 20 s, 16 connections).
# BREVIX_HTTP_CHECK names the web client (default build/tests/http_check;
# the installed tests' own on a device).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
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

# get NAME PATH WANT_STATUS [WANT_TYPE]: fetches PATH into served/NAME; the
# status and the content type must be the ones named.
get() {
  local name=$1 path=$2 want_status=$3 want_type=${4:-}
  local meta
  meta=$(curl -sS -o "$work/served/$name" -w '%{http_code} %{content_type}' "$base$path") ||
    fail "curl $path"
  [ "${meta%% *}" = "$want_status" ] || fail "$path: status ${meta%% *}, not $want_status"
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

schema_path=/corvane/http_cgi/brevix1/brevix1.xsd
grep -qF "http://www.velquor.com$schema_path\"" "$work/served/profile_list" ||
  fail "the documents do not name $schema_path"
get schema "$schema_path" 200 application/xml
same "$top/schema/brevix1.xsd" schema "the served schema"
xmllint --noout --schema "$work/served/schema" "$work/served/profile_list" \
  "$work/served/invalid_version" 2>"$work/xmllint.log" ||
  { cat "$work/xmllint.log" >&2; fail "xmllint: the served documents do not validate"; }
say "ok: the schema served at $schema_path; xmllint validates both documents against it"

for path in /cgi-bin/ /cgi-bin/list_profiles /cgi-bin/list_profiles.cgi/x \
            /corvane/http_cgi/brevix1/ /usr/lib/cgi-bin/list_profiles; do
  get other "$path" 404
done
say "ok: nothing else of the packages is served (no listing, no program under another name)"

load=$("$http_check" load 127.0.0.1 "$port" "${BREVIX_LOAD_SECONDS:-20}" \
         "${BREVIX_LOAD_CONNECTIONS:-16}") || fail "$load"
say "ok: $load"
