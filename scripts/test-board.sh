#!/usr/bin/env bash
# The DEP-8 tests of debian/tests on a board over SSH, in one command, that
# leaves the board as it found it: the board's packages of this tree's
# version (built into out/packages when they are not there), installed on
# the board once with the tests' dependencies that it lacks, without their
# recommends, then every test by autopkgtest's plain SSH backend on a copy
# of the tree that autopkgtest takes as built (an empty debian/files:
# nothing is built on the board).
#
# Before it changes anything, the command asks the board's apt what the
# install would do, and refuses, changing nothing, when apt would remove or
# upgrade a package, or install one that the board holds in another state
# than not installed (removed with its configuration kept, half installed):
# --accept-changes lets it go on, and those changes stay. A dependency that
# is installed is taken at its version; one that the board holds in
# another state is left out, and so is the video service's simulator where
# another package provides velquor-video-service (the camera's own): the
# tests that need what was left out skip, saying why. What the run adds is
# recorded on the board as it adds it (/var/lib/brevix-test-board), so a run
# after one that was killed first takes away what that one added.
#
# Afterwards, pass, fail or interrupted (INT, TERM, HUP stop autopkgtest
# first), every package that was not on the board before is purged again
# (unless --keep), the services are put back as they were (running or
# stopped, enabled or not) and autopkgtest's files on the board go. The last
# line compares the board with what it was: each package by state and
# version, and the services; "nothing changed" only when that is so.
#
# The exit status is 0 when every test passed but for the skips that the
# board is allowed (boot without --reboot or without systemd; the tests that
# need what was left out), 1 otherwise, 128 + the signal's number when
# interrupted.
#
# Usage: scripts/test-board.sh HOST[:PORT] [--user USER] [--key KEY]
#          [--known-hosts FILE] [--reboot] [--keep] [--accept-changes]
#          [--packages DIR] [--rebuild] [-- AUTOPKGTEST_OPTION...]
#   --user USER         the SSH login (default root; another user needs
#                       sudo without a password)
#   --key KEY           the SSH key of that login
#   --known-hosts FILE  the board's host key is checked against FILE alone
#                       (default: ssh's own known hosts); every SSH command
#                       checks it, autopkgtest's too
#   --reboot            boot may reboot the board (it skips without)
#   --keep              leave the packages and dependencies installed
#   --accept-changes    go on where the install would upgrade, remove or
#                       reinstall what the board has (it stays so)
#   --packages DIR      the .deb files (default out/packages/ARCH)
#   --rebuild           build the packages even when out/packages has them
# The logs of a board's run go to out/test-board/BOARD/.
set -euo pipefail
# One collation for sort, comm and join.
export LC_ALL=C
say_prefix=test-board
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"

usage() { sed -n 's/^# \{0,1\}//; /^Usage:/,/^The logs/p' "$0" >&2; exit 2; }
[ $# -ge 1 ] && [ "${1#-}" = "$1" ] || usage
target=$1
shift
host=$target port=22
case $target in *:*) host=${target%:*} port=${target##*:} ;; esac
user=root key="" known_hosts="" reboot="" keep="" accept="" packages="" rebuild=""
autopkgtest_options=()
while [ $# -gt 0 ]; do
  case $1 in
    --user) user=$2; shift 2 ;;
    --key) key=$(realpath "$2"); shift 2 ;;
    --known-hosts) known_hosts=$(realpath "$2"); shift 2 ;;
    --reboot) reboot=yes; shift ;;
    --keep) keep=yes; shift ;;
    --accept-changes) accept=yes; shift ;;
    --packages) packages=$(realpath "$2"); shift 2 ;;
    --rebuild) rebuild=yes; shift ;;
    --) shift; autopkgtest_options=("$@"); break ;;
    *) usage ;;
  esac
done
cd "$top"
scripts/deps.sh board
started=$SECONDS
sim=brevix-video-service-sim
names=(brevix-list-profiles "$sim" brevix-tests)
# The board's record of a run: what it found and what it added.
record=/var/lib/brevix-test-board

# Each board's logs apart: BOARD, or BOARD_PORT for another port than 22.
out=$top/out/test-board/$(echo "$host$([ "$port" = 22 ] || echo "_$port")" | tr -c 'A-Za-z0-9._\n-' _)
rm -rf "$out" && mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/brevix-test-board.XXXXXX")
# Until the run's own clean-up takes over (finish), a refusal takes this
# folder away too.
trap 'rm -rf "$work"' EXIT

# Every SSH command checks the host key (BatchMode: an unknown or another
# key refuses the connection) and says so; the known hosts are ssh's own,
# or FILE alone.
ssh_options=(-o BatchMode=yes -o StrictHostKeyChecking=yes -o LogLevel=ERROR -o ConnectTimeout=10
             -o ServerAliveInterval=10 -o ServerAliveCountMax=3)
[ -z "$known_hosts" ] ||
  ssh_options+=(-o "UserKnownHostsFile=$known_hosts" -o GlobalKnownHostsFile=/dev/null)
ssh_destination=(${key:+-i "$key"} -p "$port" -l "$user" "$host")
# board COMMAND: the shell command line COMMAND on the board, as the login;
# ended (status 124) when it has not within board_seconds (default 120).
board() {
  timeout "${board_seconds:-120}" ssh "${ssh_options[@]}" "${ssh_destination[@]}" "$1"
}
as_root=""
# root COMMAND: COMMAND on the board as root.
root() { board "$as_root sh -c '$1'"; }

if ! arch=$(board 'dpkg --print-architecture' 2>"$work/ssh.err"); then
  cat "$work/ssh.err" >&2
  where=${known_hosts:-~/.ssh/known_hosts}
  if grep -q 'REMOTE HOST IDENTIFICATION HAS CHANGED' "$work/ssh.err"; then
    fail "$host:$port presents another host key than the one in $where: nothing was done. If the board's key changed on purpose, remove the old one (ssh-keygen -R '[$host]:$port' -f $where) and add the new one as for a new board (README.md, Testing a board)"
  fi
  if grep -qiE 'host key' "$work/ssh.err"; then
    fail "no host key of $host:$port is known in $where: nothing was done. Compare the fingerprints of ssh-keyscan -p $port $host | ssh-keygen -lf - with the board's own (ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub on its console), then add it: ssh-keyscan -p $port $host >>$where"
  fi
  fail "$user@$host:$port does not let us in over SSH (or has no dpkg)"
fi
if [ "$(board 'id -u')" != 0 ]; then
  board 'sudo -n true' 2>/dev/null || fail "$user on $host is not root and has no sudo without a password"
  as_root="sudo -n"
fi
say "board: $user@$host:$port, $arch"

# ---- The packages of this tree's version for the board's architecture.
if [ -z "$packages" ]; then
  case $arch in
    armhf) build_archs=armhf packages=$top/out/packages/armhf ;;
    "$(dpkg --print-architecture)") build_archs=native packages=$top/out/packages/native ;;
    *) fail "no build here for the board's architecture $arch (armhf, or this host's)" ;;
  esac
  have=yes
  for name in "${names[@]}"; do
    [ -f "$packages/${name}_$(tree_version | sed 's/^[0-9]*://')_$arch.deb" ] || have=""
  done
  if [ -z "$have" ] || [ -n "$rebuild" ]; then
    BREVIX_PACKAGE_ARCHS=$build_archs scripts/build-packages.sh "$top/out/packages" >&2 ||
      fail "the packages' build"
  else
    say "packages: those of out/packages/$(basename "$packages") (--rebuild builds them again)"
  fi
fi

# ---- What the board has: packages by state and version, services, and
# the files in its /tmp.
# The units whose state the tests' packages and the tests may change.
units="lighttpd dbus rsyslog apache2 $sim"
# A package that is not installed and keeps nothing (un, pn) is absent.
package_states() {
  board "dpkg-query -W -f='\${Package}:\${Architecture} \${db:Status-Abbrev} \${Version}\n'" |
    awk '$2 != "un" && $2 != "pn" { print $1, $2, $3 }' | sort
}
# Each unit: "NAME active|inactive|... enabled|disabled|..." under systemd;
# "NAME running|stopped -" without it (by its program's name).
service_states() {
  board "if [ -d /run/systemd/system ]; then
      for u in $units; do
        a=\$(systemctl is-active \$u.service 2>/dev/null); e=\$(systemctl is-enabled \$u.service 2>/dev/null)
        echo \"\$u \${a:-unknown} \${e:-not-found}\"
      done
    else
      comms=\$(cat /proc/[0-9]*/comm 2>/dev/null | sort -u)
      for u in $units; do
        case \$u in lighttpd) p=lighttpd ;; dbus) p=dbus-daemon ;; rsyslog) p=rsyslogd ;;
          apache2) p=apache2 ;; *) p=video_service_sim ;; esac
        if echo \"\$comms\" | grep -qx \$p; then echo \"\$u running -\"; else echo \"\$u stopped -\"; fi
      done
    fi" | sort
}
# The files of autopkgtest and of this command's uploads in the board's /tmp.
autopkgtest_files() { board 'ls -d /tmp/autopkgtest* /tmp/brevix-board.* 2>/dev/null || true' | sort; }

# restore_from DIR: puts the board back to the record in DIR (before,
# services, files: what was there): purges every package that is there now
# and was not then, puts each service back as it was, and removes the files
# of autopkgtest and of the uploads in /tmp that were not there. Its log
# goes to out/restore.log.
restore_from() {
  local dir=$1 purge=() u a e a0 e0
  package_states >"$work/now" || return 1
  # By name where the package is of the board's architecture or of all.
  mapfile -t purge < <(join -v 1 <(cut -d' ' -f1 "$work/now" | sort) <(cut -d' ' -f1 "$dir/before" | sort) |
                         awk -v arch="$arch" '{ n = split($1, p, ":") } p[2] == arch || p[2] == "all" || p[2] == "" { print p[1]; next } { print }')
  if [ ${#purge[@]} -gt 0 ]; then
    board_seconds=900 root "env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 ${purge[*]}" \
      >>"$out/restore.log" 2>&1 ||
      { tail -n 20 "$out/restore.log" >&2; say "the purge failed; log: $out/restore.log"; return 1; }
  fi
  purged_count=${#purge[@]}
  service_states >"$work/services-now" || return 1
  while read -r u a0 e0; do
    read -r _ a e < <(grep "^$u " "$work/services-now") || continue
    [ "$e" != not-found ] && [ "$e0" != not-found ] || continue
    if [ "$e0" = "-" ]; then
      # Without systemd, its init script.
      [ "$a" = "$a0" ] || root "[ ! -x /etc/init.d/$u ] || /etc/init.d/$u $([ "$a0" = running ] && echo start || echo stop)" \
        >>"$out/restore.log" 2>&1 || true
      continue
    fi
    if [ "$a" != "$a0" ]; then
      case $a0 in
        active) root "systemctl start $u.service" >>"$out/restore.log" 2>&1 || true ;;
        *) root "systemctl stop $u.service" >>"$out/restore.log" 2>&1 || true ;;
      esac
    fi
    if [ "$e" != "$e0" ]; then
      case $e0 in
        enabled) root "systemctl enable $u.service" >>"$out/restore.log" 2>&1 || true ;;
        disabled) root "systemctl disable $u.service" >>"$out/restore.log" 2>&1 || true ;;
      esac
    fi
  done <"$dir/services"
  autopkgtest_files >"$work/files-now" || return 1
  local extra
  extra=$(comm -23 "$work/files-now" "$dir/files" | paste -sd' ')
  [ -z "$extra" ] || root "rm -rf $extra" || return 1
}

# fetch_record DIR: the board's record of an earlier run into DIR; false
# when there is none.
fetch_record() {
  board "test -f $record/before" || return 1
  mkdir -p "$1"
  local f
  for f in before services files started; do
    board "cat $record/$f" >"$1/$f" 2>/dev/null || true
  done
}
# put_record FILE NAME: FILE into the board's record.
put_record() { board "$as_root sh -c 'mkdir -p $record && cat >$record/$2'" <"$1"; }

# A run that was killed before its clean-up left its record: what it added
# goes first, and is not taken for the board's own.
if fetch_record "$work/earlier"; then
  say "a run before this one ($(cat "$work/earlier/started" 2>/dev/null || echo 'of an unknown time')) ended before its clean-up: taking away what it added first"
  restore_from "$work/earlier" || fail "the clean-up of the earlier run's record; log: $out/restore.log"
  root "rm -rf $record" || fail "removing the earlier run's record"
  say "the earlier run's packages ($purged_count) purged, its services put back"
fi

package_states >"$out/before" || fail "dpkg-query on $host"
service_states >"$out/services-before" || fail "the services' states on $host"
autopkgtest_files >"$out/files-before" || fail "listing the board's /tmp"
state_of() { awk -v p="$1" '{ split($1, n, ":") } n[1] == p { print $2, $3; exit }' "$out/before"; }

# ---- What to install: the packages, and the tests' dependencies that the
# board lacks.
left_out=()
install_names=(brevix-list-profiles brevix-tests)
provider=$(board "dpkg-query -W -f='\${db:Status-Abbrev} \${Package} \${Provides}\n'" |
  awk '$1 == "ii" && $2 != "'"$sim"'" && /velquor-video-service/ { print $2; exit }')
if [ -n "$provider" ]; then
  say "the board's own video service, $provider, provides velquor-video-service: the simulator is not installed, and the tests that need it skip"
  left_out+=("$sim")
else
  install_names+=("$sim")
fi
mapfile -t test_deps < <(sed -n 's/^Depends: *//p' debian/tests/control | tr ',' '\n' |
  sed 's/^ *//; s/ *$//' | grep -v '^brevix-' | grep . | sort -u)
deps=()
for dep in "${test_deps[@]}"; do
  state=$(state_of "$dep")
  case $state in
    "") deps+=("$dep") ;;
    ii\ *) ;;
    *) say "left out: $dep, which the board holds as '$state' (not installed, not absent): the tests that need it skip"
       left_out+=("$dep") ;;
  esac
done
debs=()
for name in "${install_names[@]}"; do
  debs+=("$(package_file "$packages" "$name" "$arch")") || exit 1
done

interrupted=""
autopkgtest_pid=""
inbox=""
recorded=""
# At the end, pass, fail or interrupted: autopkgtest first, then what the
# run added goes (unless --keep), and the last line compares the board
# with what it was.
finish() {
  local status=$? changes=()
  trap '' INT TERM HUP
  if [ -n "$autopkgtest_pid" ] && kill -0 "$autopkgtest_pid" 2>/dev/null; then
    kill -TERM "$autopkgtest_pid" 2>/dev/null || true
    timeout 120 tail --pid="$autopkgtest_pid" -f /dev/null || kill -KILL "$autopkgtest_pid" 2>/dev/null || true
  fi
  [ -z "$interrupted" ] || status=$interrupted_status
  rm -rf "$work/source"
  [ -z "$inbox" ] || board "rm -rf '$inbox'" || true
  purged_count=0
  if [ -n "$recorded" ] && [ -z "$keep" ]; then
    mkdir -p "$work/this"
    cp "$out/before" "$work/this/before"
    cp "$out/services-before" "$work/this/services"
    cp "$out/files-before" "$work/this/files"
    if restore_from "$work/this"; then
      root "rm -rf $record" || true
    else
      say "the clean-up failed: the board keeps the run's record ($record), and the next run takes away what is left"
      status=1
    fi
  elif [ -n "$recorded" ]; then
    root "rm -rf $record" || true
  fi
  local prefix="left on $host:"
  [ -z "$interrupted" ] || prefix="interrupted by $interrupted; left on $host:"
  if ! package_states >"$out/after" || ! service_states >"$out/services-after"; then
    say "$prefix unknown (the board did not answer)"
    rm -rf "$work"
    exit "$status"
  fi
  rm -rf "$work"
  # Each difference: the package or service, before and after.
  mapfile -t changes < <(join -a 1 -a 2 -e absent -o 0,1.2,2.2 \
      <(awk '{ print $1, $2 "|" $3 }' "$out/before" | sort -k1,1) \
      <(awk '{ print $1, $2 "|" $3 }' "$out/after" | sort -k1,1) |
    awk '$2 != $3 { b = $2; a = $3; gsub(/\|/, " ", b); gsub(/\|/, " ", a); print $1 ": " b " -> " a }'
    join -a 1 -a 2 -e absent -o 0,1.2,1.3,2.2,2.3 "$out/services-before" "$out/services-after" |
      awk '$2 != $4 || $3 != $5 { print "service " $1 ": " $2 " " $3 " -> " $4 " " $5 }')
  if [ ${#changes[@]} -eq 0 ]; then
    say "$prefix nothing changed (packages by state and version, services)$([ "$purged_count" = 0 ] || echo "; the run's $purged_count packages purged again")"
  else
    say "$prefix ${#changes[@]} change$([ ${#changes[@]} = 1 ] || echo s) by the run: $(printf '%s; ' "${changes[@]}" | sed 's/; $//')"
  fi
  exit "$status"
}
trap finish EXIT
on_signal() {
  interrupted=$1 interrupted_status=$2
  say "interrupted by $1: stopping autopkgtest, then the clean-up"
  exit "$2"
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

# ---- Asked first: what apt would do.
inbox=$(board 'mktemp -d /tmp/brevix-board.XXXXXX')
files=()
for deb in "${debs[@]}"; do
  board "cat >'$inbox/$(basename "$deb")'" <"$deb"
  files+=("./$(basename "$deb")")
done
apt_install="apt-get install -q --no-install-recommends ${files[*]} ${deps[*]}"
root "cd $inbox && env DEBIAN_FRONTEND=noninteractive $apt_install -s" >"$out/simulation.log" 2>&1 ||
  { tail -n 30 "$out/simulation.log" >&2; fail "apt-get install -s on $host refuses the install; log: $out/simulation.log"; }
problems=()
mapfile -t problems < <(awk '
  /^Remv / { print "removes " $2 " " $3; next }
  /^Inst / && $3 ~ /^\[/ { print "changes " $2 " from " $3 " to " $4; next }' "$out/simulation.log" | tr -d '[]()')
mapfile -t adds < <(awk '/^Inst / && $3 !~ /^\[/ { sub(/:.*/, "", $2); print $2 }' "$out/simulation.log")
for name in "${adds[@]}"; do
  state=$(state_of "$name")
  [ -z "$state" ] || problems+=("installs $name over its state '$state'")
done
if [ ${#problems[@]} -gt 0 ]; then
  printf '%s\n' "${problems[@]}" | sed "s/^/$say_prefix:   would: /" >&2
  [ -n "$accept" ] ||
    fail "the install would change what the board has (${#problems[@]} changes above; log: $out/simulation.log): nothing was changed. --accept-changes goes on, and those changes stay"
  say "--accept-changes: going on with the ${#problems[@]} changes above"
fi

# ---- The install, recorded on the board before it begins.
date -u '+%F %T UTC' >"$work/started"
cp "$out/before" "$work/before-record"
put_record "$work/before-record" before && put_record "$out/services-before" services &&
  put_record "$out/files-before" files && put_record "$work/started" started ||
  fail "writing the run's record on $host ($record)"
recorded=yes
phase=$SECONDS
board_seconds=900 root "cd $inbox && env DEBIAN_FRONTEND=noninteractive $apt_install -y" \
  >"$out/install.log" 2>&1 ||
  { tail -n 30 "$out/install.log" >&2; fail "apt-get install on $host; log: $out/install.log"; }
say "installed ${install_names[*]} with ${#adds[@]} packages in all, the tests' dependencies without recommends ($((SECONDS - phase)) s)"

# ---- Every test, by autopkgtest's plain SSH backend.
autopkgtest_source "$work/source"
# The copy's tests do not ask autopkgtest for what was left out.
for name in "${left_out[@]}"; do
  sed -i "/^Depends:/{s/, *$name\\b//g; s/: *$name, */: /}" "$work/source/debian/tests/control"
done
# autopkgtest's SSH backend puts "-o UserKnownHostsFile=/dev/null -o
# StrictHostKeyChecking=no" first, and ssh keeps the first value of each:
# an ssh of ours ahead on its PATH puts the checks first.
known_files=$(ssh -G "${ssh_options[@]}" "${ssh_destination[@]}" | sed -n 's/^userknownhostsfile //p')
global_files=$(ssh -G "${ssh_options[@]}" "${ssh_destination[@]}" | sed -n 's/^globalknownhostsfile //p')
mkdir -p "$work/bin"
cat >"$work/bin/ssh" <<SSH
#!/bin/sh
exec $(command -v ssh) -o StrictHostKeyChecking=yes -o "UserKnownHostsFile=$known_files" \\
  -o "GlobalKnownHostsFile=$global_files" "\$@"
SSH
chmod +x "$work/bin/ssh"
PATH=$work/bin:$PATH ssh -G -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "${ssh_destination[@]}" \
  >"$work/ssh-G" 2>&1
grep -qx 'stricthostkeychecking true' "$work/ssh-G" && grep -qxF "userknownhostsfile $known_files" "$work/ssh-G" ||
  fail "autopkgtest's ssh would not check the host key (ssh -G: $(grep -E '^(stricthostkeychecking|userknownhostsfile) ' "$work/ssh-G" | paste -sd' '))"
say "autopkgtest's ssh checks the host key (ssh -G with its options: $(grep -E '^(stricthostkeychecking|userknownhostsfile) ' "$work/ssh-G" | paste -sd' ' -))"
virt=(ssh -H "$host" -p "$port" -l "$user")
[ -z "$key" ] || virt+=(-i "$key")
[ -z "$reboot" ] || virt+=(--reboot --capability isolation-machine)
phase=$SECONDS
status=0
# A test, or its preparation, that hangs fails within the bound instead of
# holding the run. In the background, so that a signal reaches the trap at
# once.
PATH=$work/bin:$PATH autopkgtest --timeout-test=900 --timeout-install=900 --output-dir "$out/results" \
  --summary-file "$out/summary" "${autopkgtest_options[@]}" "$work/source/" -- "${virt[@]}" \
  >"$out/autopkgtest.log" 2>&1 </dev/null &
autopkgtest_pid=$!
wait "$autopkgtest_pid" || status=$?
autopkgtest_pid=""
autopkgtest_report "$out"
say "autopkgtest took $((SECONDS - phase)) s"

# The skips that are allowed: boot without --reboot or without systemd, and
# the tests that need what was left out.
allowed=" "
{ [ -n "$reboot" ] && board 'test -d /run/systemd/system'; } || allowed=" boot "
for name in "${left_out[@]}"; do
  allowed+=$(awk -v p="$name" '
    /^Tests:/ { sub(/^Tests: */, ""); tests = $0 }
    /^Depends:/ { n = split(substr($0, 10), d, ","); for (i = 1; i <= n; i++) { gsub(/ /, "", d[i]); if (d[i] == p) print tests } }' \
    debian/tests/control | tr '\n' ' ')
done
not_passed=$(awk -v allowed="$allowed " '$2 != "PASS" && !($2 == "SKIP" && index(allowed, " " $1 " ")) { print $1 }' \
  "$out/summary" 2>/dev/null | paste -sd' ')
skipped=$(awk '$2 == "SKIP" { print $1 }' "$out/summary" 2>/dev/null | paste -sd' ')
case $status in
  0|2) [ -z "$not_passed" ] ||
         fail "not passed on $host: $not_passed; log: $out/autopkgtest.log" ;;
  *) grep -E ': FAILED' "$out/autopkgtest.log" >&2 || true
     fail "autopkgtest exit status $status${not_passed:+ (not passed: $not_passed)}; log: $out/autopkgtest.log" ;;
esac
say "every test passed${skipped:+ but $skipped (skipped, as allowed here)} in $((SECONDS - started)) s"
