#!/bin/bash
# A stream of requests for PATH (default: the profile list), one after the
# other, made in the guest to its own web server (127.0.0.1:80) until STOP
# exists. Each answer must be whole and exact: status 200, the XML content
# type, and the body byte for byte EXPECTED; or, when ABSENT is given, that
# status (a URL not served while the package is not installed). A failed
# request is one without an answer (refused, reset, empty); an unavailable
# one is answered 503 (the web server's own answer, which the caller judges
# by its error log); a wrong one is any other answer.
# Writes "started" to OUT.started after the first answer, and at the end one
# line to OUT: REQUESTS FAILED WRONG ABSENT UNAVAILABLE (ABSENT: the answers
# of status ABSENT).
#
# Usage: request-stream.sh EXPECTED STOP OUT [PATH [ABSENT]]
set -uo pipefail
expected=$1
stop=$2
out=$3
path=${4:-/cgi-bin/list_profiles.cgi?schemaversion=1.3}
absent=${5:-}
answer=$(mktemp)
body=$(mktemp)
requests=0 failed=0 wrong=0 absents=0 unavailable=0
request="GET $path HTTP/1.0\r\nHost: camera\r\n\r\n"
while [ ! -e "$stop" ]; do
  requests=$((requests + 1))
  if ! (exec 3<>/dev/tcp/127.0.0.1/80 && printf "$request" >&3 && cat <&3) >"$answer" 2>/dev/null ||
     [ ! -s "$answer" ]; then
    failed=$((failed + 1))
    echo "request $requests: no answer" >>"$out.log"
  else
    sed '1,/^\r$/d' "$answer" >"$body"
    if [ -n "$absent" ] && head -n 1 "$answer" | grep -q "^HTTP/1\.[01] $absent "; then
      absents=$((absents + 1))
    elif head -n 1 "$answer" | grep -q '^HTTP/1\.[01] 503 '; then
      unavailable=$((unavailable + 1))
      echo "request $requests: 503 at $(date +%T.%N)" >>"$out.log"
    elif ! head -n 1 "$answer" | grep -q '^HTTP/1\.[01] 200 OK' ||
       ! grep -qi '^Content-Type: text/xml; charset=utf-8' "$answer" ||
       ! cmp -s "$body" "$expected"; then
      wrong=$((wrong + 1))
      { echo "request $requests: a wrong answer:"; head -c 600 "$answer"; echo; } >>"$out.log"
    fi
  fi
  [ -e "$out.started" ] || echo started >"$out.started"
done
echo "$requests $failed $wrong $absents $unavailable" >"$out"
rm -f "$answer" "$body"
