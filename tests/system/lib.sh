# shellcheck shell=bash
# The shared helpers of the system tests (sourced, not run): messages and
# failure, waiting for a condition, free ports, installing packages into a
# root, mounting a root's overlay, and the start that the entry commands
# share (the root check, --packages DIR, the packages, the source tree as
# autopkgtest takes it).
#
# Set before use: say_prefix (the first word of each line printed). Sets top
# to the source tree's folder.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

say() { echo "$say_prefix: $*"; }
# fail WHY: ends the run, saying WHY in its last line. Where the caller has
# defined failure_report (what the servers logged, say), it runs first, once.
fail() {
  if declare -F failure_report >/dev/null && [ -z "${failure_reported:-}" ]; then
    failure_reported=yes
    failure_report >&2 || true
  fi
  echo "$say_prefix: FAILED: $*" >&2
  exit 1
}

# show_logs ROOT: the last lines of what the web servers logged (lighttpd's
# and Apache's error logs) and of the system's log (the journal of the
# running system when ROOT is empty and systemd runs, else the syslog file)
# in the system at ROOT ("" for this one), each under a heading.
show_logs() {
  local r=$1 f
  for f in /var/log/lighttpd/error.log /var/log/apache2/error.log; do
    [ -s "$r$f" ] || continue
    echo "--- $f, its last lines:"
    tail -n 30 "$r$f"
  done
  if [ -z "$r" ] && [ -d /run/systemd/system ]; then
    echo "--- the journal of this boot, its last lines:"
    journalctl -b --no-pager -q -n 40 2>&1
  else
    for f in /var/log/syslog /var/log/messages; do
      [ -s "$r$f" ] || continue
      echo "--- $f, its last lines:"
      tail -n 40 "$r$f"
      break
    done
  fi
}

# now_ms: milliseconds of a monotonic clock, the time since boot in
# /proc/uptime (read by a builtin, in centiseconds): the wall clock of a
# board without a real-time clock steps after boot, right where a test waits.
now_ms() {
  local up rest
  read -r up rest </proc/uptime
  echo $((10#${up/[.,]/} * 10))
}

# kill_tree PID: ends the process PID and every process below it.
kill_tree() {
  local pid=$1 child
  kill -STOP "$pid" 2>/dev/null || return 0
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$pid" 2>/dev/null || true
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds (its output
# discarded); fails the run, naming WHAT and the caller's line, when it has
# not within SECONDS of the clock, however long each try takes. A try that
# is still running at the deadline is killed (COMMAND runs in a subshell of
# its own, so it may be a shell function).
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$(($(now_ms) + seconds * 1000)) pid status
  local where="${BASH_SOURCE[1]##*/}:${BASH_LINENO[0]}"
  while :; do
    "$@" >/dev/null 2>&1 </dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill_tree "$pid"
      wait "$pid" 2>/dev/null || true
      fail "$what: not within $seconds s ($where; the last try, $*, was still running)"
    fi
    status=0
    wait "$pid" || status=$?
    [ "$status" -ne 0 ] || return 0
    [ "$(now_ms)" -lt "$deadline" ] || fail "$what: not within $seconds s ($where; the last try, $*, ended with status $status)"
    sleep 0.1
  done
}

# free_port: prints a TCP port of 127.0.0.1 that nothing listens on; false
# when fifty tries found none.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  echo "free_port: no free port found on 127.0.0.1" >&2
  return 1
}

# root_install_packages ROOT DEB...: installs the .deb files into the
# mounted root with dpkg inside it, as an administrator does (nothing is
# fetched: the root holds their dependencies). Prints dpkg's output only
# when it fails, and is false then.
root_install_packages() {
  local root=$1 inbox=/tmp/brevix-packages deb log
  shift
  mkdir -p "$root$inbox"
  local names=()
  for deb in "$@"; do
    cp "$deb" "$root$inbox/"
    names+=("$inbox/$(basename "$deb")")
  done
  if ! log=$(chroot "$root" dpkg -i "${names[@]}" 2>&1); then
    echo "$log" >&2
    echo "root_install_packages: dpkg -i failed in $root" >&2
    return 1
  fi
  rm -rf "${root:?}$inbox"
}

# mount_root_overlay LOWER WORK: mounts at WORK/root an overlay of the
# cached root LOWER (its changes in WORK/upper, so LOWER stays as it was),
# with /proc; inside a mount namespace of the run's own (namespace.sh).
mount_root_overlay() {
  local lower=$1 work=$2
  mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
  mount -t proc proc "$work/root/proc"
}

# mount_root_dev ROOT: a /dev of the root's own on a tmpfs, with the host's
# few device nodes that a system needs, and /run and /tmp on tmpfs.
mount_root_dev() {
  local r=$1 node
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
  for node in null zero full random urandom tty; do
    touch "$r/dev/$node"
    mount --bind "/dev/$node" "$r/dev/$node"
  done
  mkdir -p "$r/dev/pts" "$r/dev/shm"
  ln -s /proc/self/fd "$r/dev/fd"
}

# start_system_test REASON ARG...: the start of an entry command. Unless it
# runs as root, ends the run as skipped (status 0), saying that it needs root
# for REASON. Sets packages to the folder of a leading --packages DIR among
# ARG (empty without one) and options to the arguments after it, then goes
# to the source tree's folder.
start_system_test() {
  if [ "$(id -u)" -ne 0 ]; then
    say "skipped: needs root ($1)"
    exit 0
  fi
  shift
  packages=""
  if [ "${1:-}" = --packages ]; then
    [ $# -ge 2 ] || fail "--packages needs a folder"
    packages=$(realpath "$2")
    shift 2
  fi
  options=("$@")
  cd "$top"
}

# tree_version: this tree's version, as the first line of debian/changelog
# gives it (what the packages built from it carry).
tree_version() {
  local v
  v=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$top/debian/changelog")
  [ -n "$v" ] || fail "debian/changelog: no version in its first line"
  echo "$v"
}

# package_file DIR NAME ARCH: prints the .deb of package NAME for ARCH, of
# this tree's version, in DIR; fails when there is none, and when DIR holds
# other versions of it too (which of them a test should take is not clear).
package_file() {
  local dir=$1 name=$2 arch=$3 version file others=() deb
  version=$(tree_version) || exit 1
  file=$dir/${name}_${version#*:}_$arch.deb
  for deb in "$dir/${name}_"*"_$arch.deb"; do
    [ -e "$deb" ] && [ "$deb" != "$file" ] && others+=("$(basename "$deb")")
  done
  if [ ! -f "$file" ]; then
    fail "no $(basename "$file") (this tree's version) in $dir${others[*]:+; it holds ${others[*]}}"
  fi
  [ ${#others[@]} -eq 0 ] ||
    fail "$dir holds other versions of $name beside this tree's $version (${others[*]}): which to test is not clear"
  echo "$file"
}

# armhf_packages NAME...: sets debs to the armhf .deb file of each package
# NAME, of this tree's version, in the folder packages (package_file); when
# packages is empty, builds the armhf packages into out/packages first.
armhf_packages() {
  if [ -z "$packages" ]; then
    BREVIX_PACKAGE_ARCHS=armhf "$top/scripts/build-packages.sh" "$top/out/packages"
    packages=$top/out/packages/armhf
  fi
  debs=()
  local name deb
  for name in "$@"; do
    deb=$(package_file "$packages" "$name" armhf) || exit 1
    debs+=("$deb")
  done
}

# copy_source_tree DEST: the source tree as a checkout holds it, into DEST:
# the files git tracks and the new ones it does not ignore.
copy_source_tree() {
  mkdir -p "$1"
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$top/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$top" --null -T - -cf - | tar -C "$1" -xf -
}

# autopkgtest_source DEST: the source tree as autopkgtest takes it: the copy
# of copy_source_tree with an empty debian/files, which makes it a built
# tree (the tests need no build of their own).
autopkgtest_source() {
  copy_source_tree "$1"
  : >"$1/debian/files"
}

# autopkgtest_install_once DEB...: sets install_once to autopkgtest's
# options that install DEB... on the testbed once, with apt as an
# administrator does, before the first test (as scripts/test-board does
# on a board). Given to autopkgtest as its binaries instead, they would be
# installed again before every test, each time with their maintainer
# scripts, which on an emulated testbed took half a minute a test. The
# install needs no reboot (the stamp tells autopkgtest so).
autopkgtest_install_once() {
  local deb files=()
  install_once=()
  for deb in "$@"; do
    install_once+=(--copy "$deb:/tmp/$(basename "$deb")")
    files+=("./$(basename "$deb")")
  done
  install_once+=(--setup-commands "touch /run/autopkgtest_no_reboot.stamp && cd /tmp &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q ${files[*]} && rm -f ${files[*]}")
}

# autopkgtest_report OUT: prints autopkgtest's summary (OUT/summary), for
# each skipped test why it was skipped in its own words, and for each failed
# test the last lines of its output (its own failure report among them):
# the run's output says why, whatever becomes of OUT.
autopkgtest_report() {
  sed "s/^/$say_prefix: /" "$1/summary" 2>/dev/null || true
  cat "$1"/results/*-stdout 2>/dev/null | grep -E '^[a-z0-9-]+: skipped: ' | sed "s/^/$say_prefix:   /" || true
  local failed stream
  for failed in $(awk '$2 == "FAIL" { print $1 }' "$1/summary" 2>/dev/null); do
    for stream in stdout stderr; do
      [ -s "$1/results/$failed-$stream" ] || continue
      echo "$say_prefix: --- $failed, the last lines of its $stream:"
      tail -n 80 "$1/results/$failed-$stream" | sed "s/^/$say_prefix:   /"
    done
  done
}

# ---- The ARM handler of binfmt_misc for a whole test run.
# Runs that overlap share one handler: each holds a shared lock on the
# handlers' status file (one for every mount of binfmt_misc, in any root or
# mount namespace) while it runs, and the last one to end removes what runs
# added: the handler named brevix-run-arm, which only a run registers, and
# the mount of binfmt_misc that a run made in its namespace. A handler or
# mount that was there before any run stays; register and status are
# never written.
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_run_handler=brevix-run-arm
binfmt_run_mounted=/run/lock/brevix-run-binfmt.mounted

# binfmt_run_start FD: makes sure that ARM programs run through qemu for the
# run (tests/system/binfmt-arm.sh), and holds the run's shared lock on FD,
# which stays open until binfmt_run_end.
binfmt_run_start() {
  local fd=$1
  if [ ! -e "$binfmt_dir/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt_dir"
    mkdir -p "${binfmt_run_mounted%/*}"
    : >"$binfmt_run_mounted"
  fi
  eval "exec $fd<\"\$binfmt_dir/status\""
  flock -s "$fd"
  BREVIX_BINFMT_NAME=$binfmt_run_handler "$top/tests/system/binfmt-arm.sh"
}

# binfmt_run_end FD: the run's end; when no other run holds the lock, takes
# away what runs added, saying what.
binfmt_run_end() {
  local fd=$1
  if ! flock -n -x "$fd" 2>/dev/null; then
    say "binfmt: another run still uses the ARM handler; the last run to end removes what runs added"
    eval "exec $fd<&-"
    return 0
  fi
  if [ -e "$binfmt_dir/$binfmt_run_handler" ]; then
    echo -1 >"$binfmt_dir/$binfmt_run_handler" && say "binfmt: removed $binfmt_run_handler, registered for the run"
  fi
  eval "exec $fd<&-"
  if [ -e "$binfmt_run_mounted" ]; then
    umount "$binfmt_dir" && rm -f "$binfmt_run_mounted" && say "binfmt: unmounted binfmt_misc, mounted for the run"
  fi
}
