#!/usr/bin/env bash
# Configuration of the emulated camera's root that its packages' set-up
# reads (tests/system/arm-root.sh --prepare): an initrd of the few modules that
# mount the root on qemu's virt machine, not of most modules. Under user-mode
# emulation, gathering most modules takes ten minutes, at every update.
# Usage: tests/system/camera-image-root.sh ROOT
set -euo pipefail
root=$1
mkdir -p "$root/etc/initramfs-tools/conf.d"
echo 'MODULES=list' >"$root/etc/initramfs-tools/conf.d/brevix-camera.conf"
# The disk and its file system (their dependencies come along).
printf '%s\n' virtio_mmio virtio_blk ext4 >>"$root/etc/initramfs-tools/modules"
