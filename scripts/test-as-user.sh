#!/usr/bin/env bash
# The README's commands as a normal user runs them, in a copy of the tree
# that the user owns and with a normal user's PATH (no /usr/sbin):
# scripts/serve.sh answers its curl line, and TERM stops it with its
# lighttpd; then the native suite (configure, build, ctest). As root they
# run as the user nobody (setpriv, no groups); as any other user, as that
# user. The host's packages must be there already (scripts/deps.sh as-user).
# Usage: scripts/test-as-user.sh
set -euo pipefail
say_prefix=as-user
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"

"$top/scripts/deps.sh" as-user

# Debian's PATH for a normal user (login.defs' ENV_PATH, /etc/profile).
user_path=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=nobody
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
else
  user=$(id -un)
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-as-user.XXXXXX")
serve_pid=""
finish() {
  local status=$?
  if [ -n "$serve_pid" ]; then kill -TERM "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
chmod 0755 "$work"
"$top/scripts/copy-tree.sh" "$work/tree"
mkdir "$work/home" "$work/tmp"
[ ${#as_user[@]} -eq 0 ] || chown -R "$user:$(id -gn "$user")" "$work/tree" "$work/home" "$work/tmp"

# as_the_user COMMAND...: COMMAND as the user, in the environment of a
# login (but the run's marker and its record of the one install), exec'd
# so that a signal to its pid reaches COMMAND itself.
as_the_user=("${as_user[@]}" env -i HOME="$work/home" USER="$user" LOGNAME="$user" PATH="$user_path"
  LANG=C.UTF-8 TMPDIR="$work/tmp" ${BREVIX_TEST_STEP:+BREVIX_TEST_STEP="$BREVIX_TEST_STEP"}
  ${BREVIX_DEPS_INSTALLED:+BREVIX_DEPS_INSTALLED="$BREVIX_DEPS_INSTALLED"})
cd "$work/tree"

port=$(free_port) || fail "no free port on 127.0.0.1"

say "scripts/serve.sh $port as $user (PATH=$user_path)"
"${as_the_user[@]}" scripts/serve.sh "$port" >"$work/serve.log" 2>&1 &
serve_pid=$!
url="http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3"
deadline=$((SECONDS + 180))  # configure and build list_profiles first
answer=""
while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$serve_pid" 2>/dev/null; do
  answer=$(curl -s -i --max-time 10 "$url" 2>/dev/null) && break
  sleep 0.5
done
if ! printf '%s\n' "$answer" | head -n1 | grep -q ' 200' ||
   ! printf '%s\n' "$answer" | grep -q '<ListProfilesSuccess>'; then
  sed 's/^/  serve: /' "$work/serve.log" >&2
  [ ! -f "$work/tree/build/serve-$port/error.log" ] || sed 's/^/  lighttpd: /' "$work/tree/build/serve-$port/error.log" >&2
  fail "scripts/serve.sh as $user: no profile list at $url within 180 s${answer:+ (the answer: $(printf '%s' "$answer" | head -n1))}"
fi
say "ok: $url answers 200 with the profile list"
kill -TERM "$serve_pid"
status=0
wait "$serve_pid" || status=$?
serve_pid=""
[ "$status" = 143 ] || { sed 's/^/  serve: /' "$work/serve.log" >&2; fail "scripts/serve.sh ended with status $status after TERM, not 143"; }
! curl -s --max-time 5 -o /dev/null "$url" || fail "lighttpd still answers on port $port after scripts/serve.sh ended"
say "ok: TERM ends scripts/serve.sh (status 143) and its lighttpd"

say "the native suite as $user"
"${as_the_user[@]}" sh -c 'cmake --preset default >/dev/null && cmake --build build -j "$(nproc)" >/dev/null && ctest --preset default -j "$(nproc)"' &
wait "$!" || fail "the native suite as $user (PATH=$user_path)"
say "ok: the serve command and the native suite pass as $user"
