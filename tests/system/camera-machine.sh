# The emulated camera's machine, for scripts/camera.sh,
# scripts/test-lifecycle.sh and the DEP-8 testbed's
# tests/system/autopkgtest-camera-setup.sh (sourced, not run).
#
# qemu-system-arm -M virt: a Cortex-A15 with two cores and 1 GiB, Debian's
# armmp kernel and initrd, the image as a virtio disk behind a copy-on-write
# layer (the cached image is never changed; the layer is thrown away with
# the state folder, so the guest's flushes need not reach the host's disk:
# cache=unsafe), a virtio network card on qemu's
# user-mode network that forwards one port of 127.0.0.1 to the guest's port
# 80 (and, for a test that drives the guest over SSH, a second one to its
# port 22) and nothing else (restrict=on: the guest reaches neither the host
# nor the outside), and the monitor on a pair of FIFOs in the state folder.
# The guest's kernel places programs without address randomisation
# (norandmaps): qemu reuses the code it translated for a program only at the
# same addresses, so each program then starts in about half the time (a
# Perl script of Apache's, a2query, 0.44 s in place of 0.74 to 1.05 s).
# A reboot of the guest restarts it in the same qemu, on the same disk
# layer; a power-off ends qemu.

# camera_vm_prepare STATE IMAGE: the state folder's disk layer and monitor.
camera_vm_prepare() {
  local state=$1 image=$2
  qemu-img create -q -f qcow2 -F raw -b "$image/disk.img" "$state/disk.qcow2"
  mkfifo "$state/monitor.in" "$state/monitor.out"
  # The monitor's answers are read, so that it never blocks on a full pipe.
  cat "$state/monitor.out" >"$state/monitor.log" &
}

# camera_vm_args STATE IMAGE PORT SERIAL CMDLINE [SSH_PORT]: sets camera_qemu
# to the command that boots the machine. SERIAL is qemu's -serial argument;
# SSH_PORT of 127.0.0.1, when given, is forwarded to the guest's SSH server.
camera_vm_args() {
  local state=$1 image=$2 port=$3 serial=$4 cmdline=$5 ssh_port=${6:-}
  local forward="hostfwd=tcp:127.0.0.1:$port-:80"
  [ -z "$ssh_port" ] || forward+=",hostfwd=tcp:127.0.0.1:$ssh_port-:22"
  camera_qemu=(
    qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 1024
    -accel tcg,thread=multi -display none
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img"
    -append "root=/dev/vda rw console=ttyAMA0 net.ifnames=0 norandmaps $cmdline"
    -drive "if=none,id=disk,format=qcow2,cache=unsafe,file=$state/disk.qcow2"
    -device virtio-blk-device,drive=disk
    -netdev "user,id=net,restrict=on,$forward"
    -device virtio-net-device,netdev=net
    -chardev "pipe,id=monitor,path=$state/monitor" -mon chardev=monitor,mode=readline
    -serial "$serial"
  )
}

# camera_vm_monitor STATE COMMAND: one command to qemu's monitor. The FIFO
# is opened for reading too, so that the write never waits for a reader:
# once qemu has gone, nothing reads it.
camera_vm_monitor() {
  { echo "$2" >&3; } 3<>"$1/monitor.in" 2>/dev/null || true
}

# camera_vm_power_off STATE PID: powers the guest off (the power button,
# which systemd answers with a clean shutdown) and waits for qemu to end; a
# guest that does not go within 120 s is stopped, and qemu killed. Returns at
# once when qemu has gone.
camera_vm_power_off() {
  local state=$1 pid=$2
  kill -0 "$pid" 2>/dev/null || return 0
  camera_vm_monitor "$state" system_powerdown
  camera_vm_wait_end "$pid" 120 && return 0
  echo "camera: the guest did not power off within 120 s; stopping qemu" >&2
  camera_vm_monitor "$state" quit
  camera_vm_wait_end "$pid" 2 || kill -9 "$pid" 2>/dev/null || true
}

# camera_vm_end PID: ends qemu (PID) at once, as a stopped run needs: the
# guest is not shut down (its disk layer is thrown away); waits up to 10 s
# for qemu to end, then kills it.
camera_vm_end() {
  kill -TERM "$1" 2>/dev/null || return 0
  camera_vm_wait_end "$1" 10 || kill -9 "$1" 2>/dev/null || true
}

# camera_vm_wait_end PID SECONDS: until qemu (PID) has ended; false when it
# has not within SECONDS of the clock.
camera_vm_wait_end() {
  local pid=$1 deadline=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
