#!/usr/bin/env bash
# The setup script of autopkgtest-virt-ssh for the emulated camera: "open"
# boots the machine of tests/system/camera-machine.sh from the DEP-8 testbed's image
# (tests/system/camera-image.sh --for-autopkgtest: systemd, the system bus,
# rsyslog, lighttpd, the SSH server and the tests' dependencies, none of
# the project's packages or test files), with a free port of 127.0.0.1
# forwarded to its web server and a second one to its SSH server, waits
# until it lets root in with the image cache's key, and prints what
# autopkgtest needs (login, hostname, port, identity, capabilities). The
# machine reboots in place when a test asks for it (/tmp/autopkgtest-reboot):
# the same qemu, the same disk layer, so the reboot keeps what was installed;
# "wait-reboot" returns once the guest runs a new boot and systemd has
# started it.
# The testbed is not reverted between tests: every test leaves the system
# as it found it (debian/tests/testbed.sh), so all of them run on the one
# boot, boot (which reboots it) last; autopkgtest installs the packages
# once. The tests that do not need root run as the ordinary user "test",
# made at the boot as autopkgtest makes one on a testbed it can revert.
# "cleanup" powers it off (the power button, then qemu stopped if it
# does not go), so no qemu is left running; "debug-failure" prints the end
# of the serial console's log.
#
# Usage: tests/system/autopkgtest-camera-setup.sh open|wait-reboot|cleanup|debug-failure \
#          --state DIR [--image DIR]   (as root)
#   --state DIR  a folder of this testbed's own (the disk layer, the monitor,
#                qemu's pid, the console's log in DIR/console.log)
#   --image DIR  the image's folder (default: made now, cached)
# As autopkgtest runs it:
#   autopkgtest ... -- ssh -s tests/system/autopkgtest-camera-setup.sh -- --state DIR
set -euo pipefail
top=$(cd "$(dirname "$(realpath "$0")")/../.." && pwd)
say_prefix=autopkgtest-camera
# shellcheck source=tests/system/lib.sh
. "$top/tests/system/lib.sh"
# shellcheck source=tests/system/guest.sh
. "$top/tests/system/guest.sh"
# shellcheck source=tests/system/camera-machine.sh
. "$top/tests/system/camera-machine.sh"
# Every message goes to stderr: autopkgtest reads stdout as key=value lines.
say() { echo "$say_prefix: $*" >&2; }

command=${1:-}
shift || true
state="" image=""
while [ $# -gt 0 ]; do
  case $1 in
    --state) state=$2; shift 2 ;;
    --image) image=$2; shift 2 ;;
    -l) shift 2 ;;   # autopkgtest passes its --login on; the login is root
    *) fail "unknown argument: $1" ;;
  esac
done
[ -n "$state" ] || fail "usage: $0 open|wait-reboot|cleanup|debug-failure --state DIR [--image DIR]"

# power_off: the machine of the state folder off, and its files gone but the
# console's log; a stopped run's (the file "stopped" in the state folder)
# ends at once, with no shutdown.
power_off() {
  local pid
  pid=$(cat "$state/qemu.pid" 2>/dev/null) || return 0
  if [ -e "$state/stopped" ]; then
    camera_vm_end "$pid"
  else
    camera_vm_power_off "$state" "$pid" >&2
    camera_vm_wait_end "$pid" 10 || kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$state/qemu.pid" "$state/disk.qcow2" "$state/monitor.in" "$state/monitor.out"
  say "powered off (qemu $pid)"
}

# boot: a new machine from the image; prints the ssh configuration.
boot() {
  if [ -z "$image" ]; then
    camera_image 7 --for-autopkgtest
  fi
  guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
  [ -f "$guest_key" ] || fail "no key $guest_key (tests/system/camera-image.sh makes it)"
  mkdir -p "$state"
  guest_http_port=$(free_port) || fail "no free port on 127.0.0.1"
  guest_ssh_port=$(free_port) || fail "no free port on 127.0.0.1"
  [ "$guest_ssh_port" != "$guest_http_port" ] || guest_ssh_port=$(free_port)
  # The monitor's reader and qemu hold none of autopkgtest's pipes (it
  # reads this script's output to its end), and qemu runs in a session of
  # its own, so that it outlives this script until cleanup.
  camera_vm_prepare "$state" "$image" >/dev/null 2>>"$state/setup.log"
  camera_vm_args "$state" "$image" "$guest_http_port" "file:$state/console.log" "" "$guest_ssh_port"
  local started=$SECONDS pid
  setsid "${camera_qemu[@]}" </dev/null >>"$state/qemu.log" 2>&1 &
  pid=$!
  echo "$pid" >"$state/qemu.pid"
  wait_guest 600 "$pid" ||
    { tail -n 30 "$state/console.log" >&2 || true
      power_off
      fail "the guest did not let us in over SSH within 600 s (or qemu ended)"; }
  run "id -u $normal_user >/dev/null 2>&1 || adduser --quiet --disabled-login --gecos '' $normal_user" >&2 ||
    { power_off; fail "could not make the ordinary user $normal_user"; }
  echo "$guest_ssh_port" >"$state/ssh-port"
  run 'cat /proc/sys/kernel/random/boot_id' >"$state/boot-id" 2>/dev/null ||
    { power_off; fail "could not read the guest's boot id"; }
  say "booted from $(basename "$image"): SSH on 127.0.0.1:$guest_ssh_port, HTTP on 127.0.0.1:$guest_http_port after $((SECONDS - started)) s"
  echo "login=root"
  echo "hostname=127.0.0.1"
  echo "port=$guest_ssh_port"
  echo "identity=$guest_key"
  echo "options=-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
  echo "capabilities=isolation-machine,reboot,root-on-testbed,suggested-normal-user=$normal_user"
}

# wait_reboot: until the guest runs a new boot (another boot id) and systemd
# has started it, within 600 s. autopkgtest's own wait (SSH down, then up)
# lets its next command in while the system is still starting, and bounds
# that command to 30 s, which a loaded host does not always keep.
wait_reboot() {
  guest_key=${BREVIX_IMAGE_CACHE:-/var/cache/brevix/images}/ssh/id_ed25519
  guest_ssh_port=$(cat "$state/ssh-port") || fail "no machine in $state"
  local before id="" started=$SECONDS
  before=$(cat "$state/boot-id")
  until [ -n "$id" ] && [ "$id" != "$before" ]; do
    [ $((SECONDS - started)) -lt 600 ] ||
      { tail -n 30 "$state/console.log" >&2 || true
        fail "the guest did not come back from its reboot within 600 s"; }
    sleep 2
    id=$(run 'cat /proc/sys/kernel/random/boot_id' 2>/dev/null) || id=""
  done
  run 'timeout 300 systemctl is-system-running --wait >/dev/null' || true
  echo "$id" >"$state/boot-id"
  say "rebooted: a new boot, the system started, after $((SECONDS - started)) s"
}

normal_user=test
case $command in
  open) boot ;;
  cleanup) power_off ;;
  debug-failure) tail -n 40 "$state/console.log" >&2 2>/dev/null || true ;;
  wait-reboot) wait_reboot ;;
  *) fail "unknown command: $command" ;;
esac
