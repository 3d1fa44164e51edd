#!/usr/bin/env bash
# scripts/deps.sh's lock is one lock for every user of the machine: root and
# an unprivileged user (nobody) take it after each other, in either order,
# whoever made it and under whatever umask, and while one holds it the other waits for it and only
# then installs. The lock is in a folder like /run/lock (root's, sticky,
# writable by all), where fs.protected_regular, when the kernel has it on,
# refuses an O_CREAT open of another user's file. Stand-ins first on PATH
# play dpkg-query (every package missing), sudo (runs the command as it is)
# and apt-get (notes who ran it; an install waits while a hold file is
# there), so nothing is installed.
# Usage: tests/system/deps-lock-checks.sh   (as root; exits 77, skipped, otherwise)
set -euo pipefail
say_prefix=deps-lock-checks
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/system/lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  say "skipped: needs root (two users)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
case " $* " in *" install "*)
  echo "$(id -un) install" >>"$DEPS_CHECK_LOG"
  n=0
  while [ -e "$DEPS_CHECK_HOLD" ] && [ "$n" -lt 300 ]; do sleep 0.1; n=$((n + 1)); done ;;
esac
exit 0
EOF
chmod 0755 "$work/bin/"*
# A copy that the other user can run wherever the tree is (in root's home,
# say, which only root may enter).
install -m 0755 "$top/scripts/deps.sh" "$work/deps.sh"
failures=0

# deps_as USER LOG: scripts/deps.sh fresh-root as USER with the stand-ins,
# its output in LOG; under umask 077, which would make a lock that only its
# maker can open.
deps_as() {
  local prefix=()
  [ "$1" = root ] || prefix=(setpriv --reuid="$1" --regid="$(id -g "$1")" --clear-groups --)
  umask 077
  "${prefix[@]}" env -i PATH="$work/bin:/usr/bin:/bin" BREVIX_DEPS_LOCK="$locks/brevix-deps.lock" \
    BREVIX_DEPS_WAIT=30 DEPS_CHECK_LOG="$locks/log" DEPS_CHECK_HOLD="$locks/hold" \
    "$work/deps.sh" fresh-root >"$2" 2>&1
}

for order in "root nobody" "nobody root"; do
  set -- $order
  first=$1 second=$2
  locks=$work/$first-first
  mkdir -m 1777 "$locks"
  : >"$locks/log" && chmod 0666 "$locks/log"

  # One after the other: the second takes the lock that the first made.
  status=0
  deps_as "$first" "$locks/first.out" || status=$?
  [ "$status" = 0 ] || bad "$first first: status $status: $(cat "$locks/first.out")"
  status=0
  deps_as "$second" "$locks/second.out" || status=$?
  [ "$status" = 0 ] || bad "$second after $first: status $status: $(cat "$locks/second.out")"
  [ "$(cat "$locks/log")" = "$first install
$second install" ] || bad "$first, then $second: the installs were '$(paste -sd, "$locks/log")'"

  # At once: while the first holds the lock, the second waits, then installs.
  : >"$locks/log" && : >"$locks/hold"
  deps_as "$first" "$locks/first.out" &
  holder=$!
  within 10 grep -qx "$first install" "$locks/log" ||
    { bad "$first did not reach its install within 10 s: $(cat "$locks/first.out")"; rm -f "$locks/hold"; wait "$holder" || true; continue; }
  deps_as "$second" "$locks/second.out" &
  waiter=$!
  within 10 grep -q 'another install runs; waiting' "$locks/second.out" ||
    bad "$second did not wait for $first's lock within 10 s: $(cat "$locks/second.out")"
  [ "$(cat "$locks/log")" = "$first install" ] || bad "$second installed while $first held the lock"
  rm -f "$locks/hold"
  status=0
  wait "$holder" || status=$?
  [ "$status" = 0 ] || bad "$first holding: status $status"
  status=0
  wait "$waiter" || status=$?
  [ "$status" = 0 ] || bad "$second waiting: status $status: $(cat "$locks/second.out")"
  [ "$(cat "$locks/log")" = "$first install
$second install" ] || bad "$first holding, $second waiting: the installs were '$(paste -sd, "$locks/log")'"
done
[ "$failures" = 0 ] || exit 1
say "ok: root and nobody take one lock in either order, and each waits for the other's, under umask 077 (fs.protected_regular $(cat /proc/sys/fs/protected_regular 2>/dev/null || echo '?'))"
