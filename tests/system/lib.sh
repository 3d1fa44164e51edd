# shellcheck shell=bash
# The shared helpers of the system tests (sourced, not run): messages and
# failure (a run's, and a check's among others), the processes of a step,
# of a root and below a process (one scan of /proc) and ending them, a
# mount namespace of a script's own, waiting for a condition, free ports,
# installing packages into a root, the caches of roots and images, mounting
# a root's overlay and its /dev, the start that the entry commands share
# (the root check, --packages DIR, the packages, the source tree as
# autopkgtest takes it), and the test runs' ARM handler.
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

# ---- Processes, found by one scan of /proc with three readings: the
# processes of a test step (the marker BREVIX_TEST_STEP that each step's
# processes inherit, through every namespace, chroot and setsid), those of a
# root (their root folder, at any depth below it: the chroots of a chroot),
# and those below a process (its parent links).

# process_table: one line for each process but this shell and the scan's
# own (the subshells between them): PID PPID STEP ROOT, where STEP is its
# BREVIX_TEST_STEP (- without one) and ROOT the folder that is its root, as
# this shell sees the path (/ for most). A process that ends during the scan
# is left out.
process_table() {
  local dir link pid ppid step entry env=() own=" $$ "
  local -A root_of=()
  pid=$BASHPID
  while [ "$pid" != "$$" ] && [ "$pid" -gt 1 ]; do
    own+="$pid "
    parent_of "$pid" || break
    pid=$ppid
  done
  while read -r dir link; do
    root_of[${dir#/proc/}]=$link
  done < <(find /proc -mindepth 2 -maxdepth 2 -name root -printf '%h %l\n' 2>/dev/null)
  for pid in "${!root_of[@]}"; do
    case $pid in *[!0-9]*) continue ;; esac
    case $own in *" $pid "*) continue ;; esac
    parent_of "$pid" || continue
    step=-
    mapfile -d '' -t env 2>/dev/null </proc/"$pid"/environ || env=()
    for entry in "${env[@]}"; do
      [[ $entry != BREVIX_TEST_STEP=* ]] || step=${entry#BREVIX_TEST_STEP=}
    done
    echo "$pid $ppid ${step:--} ${root_of[$pid]:-?}"
  done
}

# parent_of PID: sets ppid to the parent of the process PID; false when it
# has ended.
parent_of() {
  local stat rest
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  rest=${stat##*) }
  ppid=${rest#* }
  ppid=${ppid%% *}
}

# step_pids TAG: the processes whose BREVIX_TEST_STEP is TAG, or begins with
# TAG where TAG ends in /, one pid a line.
step_pids() {
  process_table | awk -v tag="$1" '$3 == tag || (tag ~ /\/$/ && index($3, tag) == 1) { print $1 }'
}

# root_pids DIR: the processes whose root is the folder DIR or one below it,
# one pid a line.
root_pids() {
  process_table | awk -v dir="$1" '{
      root = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", root)
      if (root == dir || index(root, dir "/") == 1) print $1
    }'
}

# end_root DIR: ends every process whose root is DIR or a folder below it
# (the chroots of the chroot), and detaches the loop devices of files in
# it; false, saying so, when a process still runs there after 60 s.
end_root() {
  local dir=$1 pids deadline=$(($(now_ms) + 60000)) device
  while pids=$(root_pids "$dir") && [ -n "$pids" ]; do
    [ "$(now_ms)" -lt "$deadline" ] || { say "still running in $dir after 60 s: ${pids//$'\n'/ }" >&2; return 1; }
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.2
  done
  for device in $(losetup -l -n -O NAME,BACK-FILE 2>/dev/null | awk -v d="$dir/" 'index($2, d) == 1 { print $1 }'); do
    losetup -d "$device" && say "detached $device, a loop device of a file in $dir"
  done
}

# kill_tree PID: ends the process PID and every process below it; each is
# stopped first, so that none starts another or leaves one behind it.
kill_tree() {
  local stopped=" $1 " found=yes pid
  kill -STOP "$1" 2>/dev/null || return 0
  while [ -n "$found" ]; do
    found=""
    for pid in $(process_table | awk -v stopped="$stopped" \
                   'index(stopped, " " $2 " ") && !index(stopped, " " $1 " ") { print $1 }'); do
      kill -STOP "$pid" 2>/dev/null || continue
      stopped+="$pid "
      found=yes
    done
  done
  # shellcheck disable=SC2086
  kill -KILL $stopped 2>/dev/null || true
}

# descendants PID: the processes below PID, one pid a line.
descendants() {
  process_table | awk -v top="$1" '
    { parent[$1] = $2 }
    END {
      below[top] = 1
      do { more = 0; for (p in parent) if (!(p in below) && (parent[p] in below)) { below[p] = 1; more = 1 } } while (more)
      for (p in below) if (p != top) print p
    }'
}

# end_children SECONDS: ends what this shell started, and the processes
# below: TERM to each process that it started (its children, and those of
# its subshells, which hand no signal on), so that each stops its own way,
# then a wait until every process that was below this shell has ended (one
# whose parent ended first too), and KILL for those still there after
# SECONDS. (A clean-up that calls it below another's takes fewer SECONDS:
# unshare --fork, for one, holds TERM until its child ends.)
end_children() {
  local deadline=$(($(now_ms) + $1 * 1000)) below table self shells=" $$ " started=" " more=yes pid ppid rest
  below=$(descendants $$)
  table=$(process_table)
  self=$(tr '\0' ' ' <"/proc/$$/cmdline")
  while [ -n "$more" ]; do
    more=""
    while read -r pid ppid rest; do
      case $shells in *" $ppid "*) ;; *) continue ;; esac
      case $shells$started in *" $pid "*) continue ;; esac
      if [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "$self" ]; then
        shells+="$pid "
        more=yes
      fi
      started+="$pid "
    done <<<"$table"
  done
  # shellcheck disable=SC2086
  [ -z "${started// /}" ] || kill -TERM $started 2>/dev/null || true
  for pid in $below; do
    while kill -0 "$pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.1; done
  done
  # shellcheck disable=SC2086
  [ -z "$below" ] || kill -KILL $below 2>/dev/null || true
}

# own_mount_namespace ARG...: as root, runs this script again ("$0" ARG...,
# so before any cd) in a mount namespace of its own, unless this process
# runs in the one it made already: what it mounts, wherever, stays in it and
# goes with its last process, however the script ends. It takes in what the
# host mounts and unmounts later (as a slave: its mounts do not go the other
# way), so that it holds no copy of what the host has taken down. A
# binfmt_misc that the machine mounts at its first use is mounted first,
# where the namespace's copy takes it in.
own_mount_namespace() {
  [ "$(id -u)" -eq 0 ] || return 0
  [ "${BREVIX_OWN_NAMESPACE:-}" != "$$" ] || return 0
  [ -e /proc/sys/fs/binfmt_misc/register ] || true
  BREVIX_OWN_NAMESPACE=$$ exec unshare --mount --propagation slave -- "$0" "$@"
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

# within SECONDS COMMAND...: true once COMMAND (a quick look, run here, its
# output kept) is, false when it still is not after SECONDS.
within() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# ended PID: true when the process PID has gone.
ended() { ! kill -0 "$1" 2>/dev/null; }

# bad WHY: in a script of checks, one check failed: says WHY and counts it
# in failures (which the script sets to 0 first); the other checks go on.
bad() { echo "$say_prefix: FAILED: $*" >&2; failures=$((failures + 1)); }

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

# umount_below DIR: takes down every mount at DIR or below it in this mount
# namespace, deepest first (lazily: one still in use goes once it is not).
umount_below() {
  local place
  awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r place; do umount -l "$place" 2>/dev/null || true; done
}

# ---- The caches of roots and images, shared by the runs of a machine.

# cached_root ROOT LOCK WHAT BUILD...: prints ROOT, a root of the cache,
# whole once ROOT.ready is there. The first caller builds it, saying WHAT it
# builds, one build at a time on the lock file LOCK: BUILD... with the
# folder to build in (ROOT.tmp) as its last argument, in a shell of its own
# where set -e holds, its output in ROOT.log, whose last lines are shown
# when it fails. The cache's roots that differ from ROOT only in their key
# (the last -KEY of the name) are out of date then, and go. (Called where
# errexit holds, not as a condition, in which it would be off in BUILD.)
cached_root() {
  local root=$1 lock=$2 what=$3 started=$SECONDS status lock_fd old
  shift 3
  mkdir -p "$(dirname "$root")"
  exec {lock_fd}>"$lock"
  flock "$lock_fd"
  if [ ! -f "$root.ready" ]; then
    say "building $what (its log: $root.log)" >&2
    rm -rf "$root.tmp"
    # Not as a condition: errexit would be off in it.
    set +e
    (set -e; "$@" "$root.tmp") >"$root.log" 2>&1
    status=$?
    set -e
    if [ "$status" != 0 ]; then
      tail -n 30 "$root.log" >&2
      fail "the build of $what failed; its log: $root.log"
    fi
    for old in "${root%-*}"-*.ready; do
      [ -e "$old" ] && [ "$old" != "$root.ready" ] || continue
      rm -rf "${old%.ready}" "$old" "${old%.ready}.log"
    done
    rm -rf "$root"
    mv "$root.tmp" "$root"
    echo "$what, built $(date -u)" >"$root.ready"
    say "built in $((SECONDS - started)) s" >&2
  fi
  exec {lock_fd}>&-
  echo "$root"
}

# image_hold FD IMAGE: holds the cached image IMAGE (a folder of
# tests/system/camera-image.sh) for this process and what it starts, as long
# as FD stays open: a shared lock on its ready file. False when the image
# has gone before the lock was taken.
image_hold() {
  local fd=$1 image=$2
  eval "exec $fd<\"\$image/ready\"" 2>/dev/null || return 1
  flock -s "$fd"
  # Still the cached image: not deleted between the open and the lock.
  [ "$image/ready" -ef "/proc/self/fd/$fd" ] && return 0
  eval "exec $fd<&-"
  return 1
}

# camera_image FD ARG: sets image to the folder of the image of
# tests/system/camera-image.sh ARG (made when missing), held on FD
# (image_hold) for the run that boots it.
camera_image() {
  local fd=$1 arg=$2
  for _ in 1 2 3; do
    image=$("$top/tests/system/camera-image.sh" "$arg") || fail "no image (tests/system/camera-image.sh $arg)"
    image_hold "$fd" "$image" && return 0
  done
  fail "the image $image went three times before this run could hold it"
}

# images_prune CACHE KIND KEEP: deletes the images of KIND in CACHE but the
# folder KEEP, and only those that no run holds (image_hold); says which
# stay.
images_prune() {
  local cache=$1 kind=$2 keep=$3 ready fd
  for ready in "$cache/$kind"-*/ready; do
    [ -e "$ready" ] && [ "${ready%/ready}" != "$keep" ] || continue
    exec {fd}<"$ready"
    if flock -n -x "$fd"; then
      rm -rf "${ready%/ready}"
    else
      say "kept ${ready%/ready}, out of date: a run boots it" >&2
    fi
    exec {fd}<&-
  done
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

# mount_dev DIR: at DIR, a /dev of its own on a tmpfs: the host's few
# device nodes that a system needs bound in, folders for pts and shm, and
# the links to a process's own descriptors. Whatever a root's programs do to
# it stays in it.
mount_dev() {
  local d=$1 node
  mount -t tmpfs -o mode=0755 tmpfs "$d"
  for node in null zero full random urandom tty; do
    touch "$d/$node"
    mount --bind "/dev/$node" "$d/$node"
  done
  mkdir -p "$d/pts" "$d/shm"
  ln -s /proc/self/fd "$d/fd"
  ln -s /proc/self/fd/0 "$d/stdin"
  ln -s /proc/self/fd/1 "$d/stdout"
  ln -s /proc/self/fd/2 "$d/stderr"
}

# mount_root_dev ROOT: the root's /dev of its own (mount_dev), and /run and
# /tmp on tmpfs.
mount_root_dev() {
  mount -t tmpfs -o mode=0755 tmpfs "$1/run"
  mount -t tmpfs -o mode=1777 tmpfs "$1/tmp"
  mount_dev "$1/dev"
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

# autopkgtest_source DEST: the source tree as autopkgtest takes it: the copy
# of scripts/copy-tree.sh with an empty debian/files, which makes it a built
# tree (the tests need no build of their own).
autopkgtest_source() {
  "$top/scripts/copy-tree.sh" "$1"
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

# autopkgtest_fifos: the FIFOs that the autopkgtest runs below this shell
# copy their log through (named in the command lines of their tee and cat),
# one a line: autopkgtest ended by a signal leaves its FIFO in TMPDIR.
autopkgtest_fifos() {
  local pid
  for pid in $(descendants $$); do
    tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null || true
  done | grep '/autopkgtest-fifo\.' | sort -u || true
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
# mount namespace) while it runs, and the last one to end removes the
# handler named brevix-run-arm, which only a run registers. A run mounts
# binfmt_misc, where it is missing, in a mount namespace of its own
# (own_mount_namespace), so that the mount goes with the run that made it,
# whichever run ends last. A handler or mount that was there before any run
# stays; register and status are never written.
binfmt_dir=/proc/sys/fs/binfmt_misc
binfmt_run_handler=brevix-run-arm

# binfmt_mount: mounts binfmt_misc where it is missing, saying so.
binfmt_mount() {
  [ ! -e "$binfmt_dir/register" ] || return 0
  mount -t binfmt_misc binfmt_misc "$binfmt_dir"
  say "mounted binfmt_misc at $binfmt_dir"
}

# binfmt_run_start FD: makes sure that ARM programs run through qemu for the
# run (tests/system/binfmt-arm.sh), and holds the run's shared lock on FD,
# which stays open until binfmt_run_end. Called in the run's own mount
# namespace (own_mount_namespace).
binfmt_run_start() {
  local fd=$1
  binfmt_mount
  eval "exec $fd<\"\$binfmt_dir/status\""
  flock -s "$fd"
  BREVIX_BINFMT_NAME=$binfmt_run_handler "$top/tests/system/binfmt-arm.sh"
}

# binfmt_run_end FD: the run's end; when no other run holds the lock, removes
# the runs' handler, saying so.
binfmt_run_end() {
  local fd=$1
  if ! flock -n -x "$fd" 2>/dev/null; then
    say "binfmt: another run still uses the ARM handler; the last run to end removes it"
  elif [ -e "$binfmt_dir/$binfmt_run_handler" ]; then
    echo -1 >"$binfmt_dir/$binfmt_run_handler" && say "binfmt: removed $binfmt_run_handler, registered for the run"
  fi
  eval "exec $fd<&-"
}
