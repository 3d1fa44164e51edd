#!/bin/bash
# A stream of requests for PATH (default: the profile list), one after the
# other with a pause of 0.25 s, made in the guest to its own web server
# (127.0.0.1:80) until STOP exists. Each answer must be whole and exact:
# status 200, the XML content type, and the body byte for byte EXPECTED;
# or, when ABSENT is given, that status (a URL not served while the package
# is not installed). A failed request is one without an answer (refused,
# reset, empty, or none within 30 s); an unavailable one is answered 503
# (the web server's own answer, which the caller judges by its error log);
# a wrong one is any other answer.
# Writes "started" to OUT.started after the first answer, and at the end one
# line to OUT: REQUESTS FAILED WRONG ABSENT UNAVAILABLE (ABSENT: the answers
# of status ABSENT).
#
# Each request and its checks are bash's own builtins: the stream starts no
# program, so the guest's processors stay for the web server, the program
# and the apt run under test (on the emulated machine a program's start
# costs a tenth of a second or more). The pause leaves them room too.
#
# Usage: request-stream.sh EXPECTED STOP OUT [PATH [ABSENT]]
set -uo pipefail
expected=$1
stop=$2
out=$3
path=${4:-/cgi-bin/list_profiles.cgi?schemaversion=1.3}
absent=${5:-}
IFS= read -r -d '' expected_body <"$expected"
crlf=$'\r\n'
request="GET $path HTTP/1.0${crlf}Host: camera${crlf}${crlf}"
# A pipe that this shell holds both ends of: a read from it with a timeout
# is a pause without a program.
exec {pause}<> <(:)
requests=0 failed=0 wrong=0 absents=0 unavailable=0
note() { printf 'request %s: %s\n' "$requests" "$1" >>"$out.log"; }
while [ ! -e "$stop" ]; do
  requests=$((requests + 1))
  answer=""
  complete=""
  if { exec {http}<>/dev/tcp/127.0.0.1/80; } 2>/dev/null; then
    if printf '%s' "$request" >&"$http" 2>/dev/null; then
      # HTTP/1.0: the server closes the connection after the answer, so the
      # read ends at the end of input (status 1), or after 30 s (above 128).
      IFS= read -r -d '' -t 30 -u "$http" answer
      [ $? -eq 1 ] && complete=yes
    fi
    exec {http}<&-
  fi
  status_line=${answer%%"$crlf"*}
  headers=${answer%%"$crlf$crlf"*}
  body=${answer#*"$crlf$crlf"}
  if [ -z "$complete" ] || [ -z "$answer" ] || [ "$headers" = "$answer" ]; then
    failed=$((failed + 1))
    note "no answer${answer:+ (an incomplete one: ${#answer} bytes)}"
  elif [ -n "$absent" ] && [[ $status_line == "HTTP/1."[01]" $absent "* ]]; then
    absents=$((absents + 1))
  elif [[ $status_line == "HTTP/1."[01]" 503 "* ]]; then
    unavailable=$((unavailable + 1))
    note "503 at $(printf '%(%T)T' -1).${EPOCHREALTIME#*.}"
  elif [[ $status_line != "HTTP/1."[01]" 200 OK"* ]] ||
       [[ ${headers,,} != *"${crlf}content-type: text/xml; charset=utf-8"* ]] ||
       [ "$body" != "$expected_body" ]; then
    wrong=$((wrong + 1))
    note "a wrong answer:"
    printf '%s\n' "${answer:0:600}" >>"$out.log"
  fi
  [ -e "$out.started" ] || echo started >"$out.started"
  read -r -t 0.25 -u "$pause"
done
echo "$requests $failed $wrong $absents $unavailable" >"$out"
