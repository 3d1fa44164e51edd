#!/usr/bin/env bash
# Runs the README's commands on a fresh Debian 12 machine, as a new user
# would: a root made by debootstrap (the required and important packages,
# and git; the host's apt sources and settings) with a clean clone of this
# tree's committed HEAD in /root/brevix, chrooted into in a private mount
# namespace, where the root is a mount point of its own, with a /dev of its
# own. The base is cached; every run starts from a copy of it, with empty
# caches of its own, and the root goes again at the end (--keep leaves it).
# A signal to this script reaches the command in the root, which stops its
# own way; then whatever still runs in the root, at any depth, ends, and
# the root goes only once nothing runs there.
#
# Usage: scripts/fresh-root.sh [--keep] check|serve|test    (as root)
#   check  the test command's one install (scripts/test.sh --deps), then
#          every command that the steps' scripts call is found in the root
#   serve  scripts/serve.sh in the root, and the README's curl line answers
#          with the profile list
#   test   scripts/test.sh in the root, from empty caches
# BREVIX_FRESH_CACHE is the base's folder (default
# /var/cache/brevix/fresh-root); the root is made in BREVIX_FRESH_DIR
# (default /var/tmp). The root's output goes to out/fresh-root/MODE.log too.
set -euo pipefail
say_prefix=fresh-root
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/../tests/system/lib.sh"
# The base's debootstrap mounts in it: those mounts are this run's own.
own_mount_namespace "$@"
cd "$top"

keep=""
[ "${1:-}" != --keep ] || { keep=yes; shift; }
mode=${1:-}
case $mode in check|serve|test) ;; *) sed -n 's/^# \{0,1\}//; /^Usage:/,/^BREVIX_FRESH_CACHE/p' "$0" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"
scripts/deps.sh fresh-root

suite=bookworm
arch=$(dpkg --print-architecture)
cache=${BREVIX_FRESH_CACHE:-/var/cache/brevix/fresh-root}
mirror=$("$top/tests/system/debian-mirror.sh" "$suite")

# ---- The base: debootstrap once, kept as a tarball.
tarball=$cache/base-$suite-$arch.tar.gz
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 1800 9 || fail "another run holds $cache for 30 minutes"
if [ ! -f "$tarball" ]; then
  say "making the base ($suite $arch, required and important, git) from $mirror"
  base=$(mktemp -d "${BREVIX_FRESH_DIR:-/var/tmp}/brevix-fresh-base.XXXXXX")
  trap 'end_root "$base" && umount_below "$base" && rm -rf --one-file-system "$base"' EXIT
  debootstrap --include=git,ca-certificates "$suite" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap (its log: $cache/debootstrap.log)"; }
  chroot "$base" apt-get clean
  tar -C "$base" -czf "$tarball.new" . && mv "$tarball.new" "$tarball"
  rm -rf "$base"
  trap - EXIT
fi
exec 9>&-

# ---- This run's root: the base, the host's apt sources and settings, the
# clone.
work=$(mktemp -d "${BREVIX_FRESH_DIR:-/var/tmp}/brevix-fresh.XXXXXX")
root=$work/root
log_dir=$top/out/fresh-root
mkdir -p "$root" "$log_dir"
log=$log_dir/$mode.log
inner=""

cleanup() {
  local status=$?
  trap '' INT TERM HUP
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    # The command in the root stops its own way first (the test command
    # stops its steps, then prints its table and its last line).
    kill -TERM "$inner" 2>/dev/null || true
    within 150 ended "$inner" || say "the root's command did not end within 150 s of TERM" >&2
  fi
  # Only then what is left there is ended, and the root goes only once
  # nothing runs in it, however deep.
  if ! end_root "$root"; then
    say "the root stays in $root: a process still runs there" >&2
  elif [ -n "$keep" ]; then
    say "the root stays in $root"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

tar -C "$root" -xzf "$tarball"
# The root's / as a machine has it: the base's folder was mktemp's 0700,
# which the tarball keeps, and no other user could start a program there.
chmod 0755 "$root"
rm -f "$root/etc/apt/sources.list"
[ ! -e /etc/apt/sources.list ] || cp -a /etc/apt/sources.list "$root/etc/apt/"
if [ -d /etc/apt/sources.list.d ]; then cp -a /etc/apt/sources.list.d/. "$root/etc/apt/sources.list.d/"; fi
# The host's apt settings that the root lacks (a snapshot mirror's dates,
# a proxy): what makes apt work on this network.
for f in /etc/apt/apt.conf.d/*; do
  [ -e "$root/etc/apt/apt.conf.d/${f##*/}" ] || cp -a "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
git clone -q --no-local "$top" "$root/root/brevix"
say "$suite $arch root with a clone of $(git -C "$top" rev-parse --short HEAD) in $root"

# root_command COMMAND: sets in_root to the command that runs COMMAND (a
# shell line that exec can start: one command) in /root/brevix of the root,
# as a login shell of root with a clean environment, in a private mount
# namespace that the root's mounts live in and go with: the root a mount
# point of its own, its own /proc, /sys, /run, and a /dev of its own
# (mount_dev, with its own pts and shm), as a machine's. Every step of it
# execs the next, so that the command is the process that in_root starts,
# and a signal to it is the command's. A test step's marker
# (BREVIX_TEST_STEP) goes in with it, so that its run finds what runs there.
root_command() {
  in_root=(unshare --mount --propagation private -- /bin/bash -euo pipefail -c '
    root=$1
    . "$3"
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount_dev "$root/dev"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mkdir -p "$root/run/lock"
    chmod 1777 "$root/run/lock"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      ${BREVIX_TEST_STEP:+BREVIX_TEST_STEP="$BREVIX_TEST_STEP"} \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -l -c "cd /root/brevix && exec $2"' bash "$root" "$1" "$top/tests/system/lib.sh")
}

# run_in_root COMMAND: COMMAND in the root (root_command) in the
# background, its output in the log and here; the status of COMMAND. The
# copy to the log ignores the signals that stop the command, so that the
# command's last lines reach it.
run_in_root() {
  local status=0
  root_command "$1"
  "${in_root[@]}" > >(trap '' INT TERM HUP; exec tee -a "$log") 2>&1 &
  inner=$!
  wait "$inner" || status=$?
  inner=""
  return "$status"
}

: >"$log"
started=$SECONDS
case $mode in
  check)
    # The one install, then each command that the steps call; then a file
    # made in the root's /dev, which must not appear in the host's.
    tests/system/commands-found.sh --list >"$root/root/commands"
    probe=/dev/.brevix-fresh-root.${work##*.}
    run_in_root "bash -c 'scripts/deps.sh \$(scripts/test.sh --deps) && tests/system/commands-found.sh /root/commands &&
                          : >$probe'" ||
      fail "the root's install or its commands (the log: $log)"
    if [ -e "$probe" ]; then
      rm -f "$probe"
      fail "the root's /dev is the host's: $probe, made in the root, appeared on the host"
    fi
    ;;
  serve)
    port=$(free_port)
    root_command "scripts/serve.sh $port"
    "${in_root[@]}" >"$log" 2>&1 &
    inner=$!
    line="curl -sS -i 'http://127.0.0.1:$port/cgi-bin/list_profiles.cgi?schemaversion=1.3'"
    # serve.sh installs and builds first: minutes on a fresh root.
    answered() { grep -q '^Serving' "$log" && root_command "$line" && "${in_root[@]}" >"$work/answer" 2>&1; }
    wait_for 1200 "scripts/serve.sh's answer to the README's curl line" answered
    head -n 1 "$work/answer" | grep -q '^HTTP/1.1 200' && grep -q '<ListProfilesSuccess>' "$work/answer" ||
      { cat "$work/answer" >&2; tail -n 20 "$log" >&2; fail "the curl line's answer is not the profile list"; }
    say "the curl line: $(head -n 1 "$work/answer" | tr -d '\r'), $(grep -c '<Profile>' "$work/answer") profiles"
    # TERM to serve.sh itself: it stops lighttpd, and ends as TERM ends it.
    kill -TERM "$inner"
    status=0
    wait "$inner" || status=$?
    inner=""
    [ "$status" = 143 ] || fail "scripts/serve.sh ended with status $status after TERM, not 143"
    left=$(root_pids "$root")
    [ -z "$left" ] || fail "scripts/serve.sh ended on TERM, and left in the root: $(for pid in $left; do
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null; echo; done | paste -sd';')"
    say "scripts/serve.sh ended on TERM with status 143, lighttpd with it"
    ;;
  test)
    run_in_root 'scripts/test.sh' || fail "scripts/test.sh in the fresh root (the log: $log)"
    ;;
esac
say "$mode passed in $((SECONDS - started)) s (the log: $log)"
