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
fail() { echo "$say_prefix: FAILED: $*" >&2; exit 1; }

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds (its output
# discarded); fails the run, naming WHAT, when it has not within SECONDS.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$what: not within $seconds s"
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

# armhf_packages NAME...: sets debs to the armhf .deb file of each package
# NAME in the folder packages; when packages is empty, builds the armhf
# packages into out/packages first.
armhf_packages() {
  if [ -z "$packages" ]; then
    BREVIX_PACKAGE_ARCHS=armhf "$top/scripts/build-packages.sh" "$top/out/packages"
    packages=$top/out/packages/armhf
  fi
  debs=()
  local name deb
  for name in "$@"; do
    deb=$(ls "$packages/${name}_"*_armhf.deb 2>/dev/null | head -n 1) || true
    [ -n "$deb" ] || fail "no ${name}_*_armhf.deb in $packages"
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

# autopkgtest_report OUT: prints autopkgtest's summary (OUT/summary) and,
# for each skipped test, why it was skipped in its own words.
autopkgtest_report() {
  sed "s/^/$say_prefix: /" "$1/summary" 2>/dev/null || true
  cat "$1"/results/*-stdout 2>/dev/null | grep -E '^[a-z0-9-]+: skipped: ' | sed "s/^/$say_prefix:   /" || true
}
