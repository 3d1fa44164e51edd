#!/usr/bin/env bash
# Prints the line that a log statement records as its line number: in
# FUNCTION of SOURCE (a path below the source tree), the NTH SYSLOG_ERROR
# statement that holds FRAGMENT; the line is the one that names SYSLOG_ERROR.
# The system tests build the exact log lines with it, as the suite's
# log_statement_line does.
# Usage: scripts/log-statement-line.sh SOURCE FUNCTION FRAGMENT [NTH]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
awk -v function_name="$2" -v fragment="$3" -v nth="${4:-1}" '
  # A definition starts in the first column and does not end in ";".
  /^[^ \t].*\(/ && !/;$/ {
    name = $0; sub(/\(.*/, "", name); sub(/.*[^A-Za-z0-9_]/, "", name); current = name
  }
  current == function_name && index($0, "SYSLOG_ERROR(") { statement = NR }
  statement && index($0, fragment) && --nth == 0 { print statement; found = 1; exit }
  /;[ \t]*$/ { statement = 0 }
  END { exit found ? 0 : 1 }' "$top/$1"
