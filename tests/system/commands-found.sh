#!/usr/bin/env bash
# The commands that the test steps' scripts call, against a system's PATH.
#
# Usage: tests/system/commands-found.sh --list   the words in command position
#          of the steps' shell scripts that are programs on this system's
#          PATH, one a line (run where every step has passed)
#        tests/system/commands-found.sh FILE     fails, naming each, when a
#          program of FILE (such a list) is not on this system's PATH
#
# The words are read from the shell code of scripts/, tests/system/,
# debian/tests/ and .ci/ (comments left out; bench/ is no step, and its
# programs, such as wrk, are no part of the one install): the first word of each
# command (after assignments, and after ;, &&, ||, |, $(, then, do, else,
# !, exec, time, sudo, env), but not in the text of a message (echo, say,
# fail ...). Programs that the scripts run only inside the
# armhf roots, the emulated machines or a board, never on the host, are
# listed below and left out.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

# Run in the roots, the machines and on boards only.
elsewhere='a2disconf a2dismod a2enconf a2enmod a2query apache2ctl busybox fcgiwrap
lighty-disable-mod lighty-enable-mod nginx spawn-fcgi video_service_sim
list_profiles video_client_driver dbus-send'

words() {
  find scripts tests/system debian/tests .ci -type f \( -name '*.sh' -o -path 'debian/tests/*' -o -name run \) |
    sort | xargs awk '
      FNR == 1 && $0 !~ /^#!.*(ba)?sh/ && FILENAME !~ /\.sh$/ { nextfile }
      {
        line = $0
        if (line ~ /^[ \t]*#/) next
        sub(/[ \t]#.*$/, "", line)
        gsub(/\$\(|&&|\|\||[;|(`{]|!/, "\n", line)
        n = split(line, parts, "\n")
        text = 0
        for (i = 1; i <= n && !text; i++) {
          m = split(parts[i], w, /[ \t]+/)
          for (j = 1; j <= m; j++) {
            sub(/^["\047]+/, "", w[j])
            if (w[j] == "") continue
            if (w[j] ~ /^(then|do|else|elif|exec|time|if|while|until|command)$/) continue
            if (w[j] ~ /^(sudo|env|nice|setsid|taskset|timeout|unshare|flock)$/) { print w[j]; continue }
            if (w[j] ~ /^-/ && j > 1) continue
            if (w[j] ~ /^[A-Za-z_][A-Za-z0-9_]*=/) continue
            # The rest of a message is text, whatever command it names.
            if (w[j] ~ /^(echo|printf|say|fail|bad|usage)$/) { text = 1; break }
            if (w[j] ~ /^[a-z][a-z0-9._+-]*$/) print w[j]
            break
          }
        }
      }' | sort -u
}

case ${1:-} in
  --list)
    skip=" $(echo $elsewhere) "
    for w in $(words); do
      case $skip in *" $w "*) continue ;; esac
      # Programs only: no builtin, keyword, or function of the scripts.
      case $(type -t "$w" 2>/dev/null) in file) ;; *) continue ;; esac
      p=$(type -P "$w" 2>/dev/null) || continue
      case $p in /usr/local/*|/root/*|/opt/*) continue ;; esac  # not from Debian's packages
      echo "$w"
    done
    ;;
  "" | -*) sed -n 's/^# \{0,1\}//; /^Usage:/,/PATH$/p' "$0" >&2; exit 2 ;;
  *)
    missing=()
    while read -r w; do
      command -v "$w" >/dev/null 2>&1 || missing+=("$w")
    done <"$1"
    if [ ${#missing[@]} -gt 0 ]; then
      echo "commands-found: not on PATH after the one install: ${missing[*]} (add their packages to the steps' entries in scripts/deps.sh)" >&2
      exit 1
    fi
    echo "commands-found: all $(wc -l <"$1") programs that the steps call are on PATH"
    ;;
esac
