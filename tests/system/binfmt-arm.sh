#!/usr/bin/env bash
# Makes sure that the kernel runs 32-bit ARM programs through qemu, as a
# chroot into an armhf root needs: mounts binfmt_misc when it is missing
# (binfmt_mount) and registers qemu-user-static's ARM handler when no ARM
# handler is there. A handler that was registered before is left as it was;
# one registered here stays registered. The F flag (the kernel opens the
# emulator at registration) lets the handler work inside any root.
# Usage: tests/system/binfmt-arm.sh   (as root)
# BREVIX_BINFMT_NAME names the handler it registers (default qemu-arm, as
# Debian's own; a test run's is its own, which the run removes again).
set -euo pipefail
say_prefix=binfmt
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
"$top/scripts/deps.sh" binfmt

binfmt=$binfmt_dir
binfmt_mount

# One registration at a time, so that runs starting together register one
# handler between them.
exec 7<"$binfmt"
flock -w 60 7 || { echo "binfmt: another registration holds $binfmt for 60 s" >&2; exit 1; }

# The magic of a 32-bit little-endian ARM ELF executable, as binfmt_misc
# shows a registered one.
arm_magic=7f454c4601010100000000000000000002002800
for entry in "$binfmt"/*; do
  case $(basename "$entry") in register|status) continue ;; esac
  grep -qx "magic $arm_magic" "$entry" || continue
  grep -qx enabled "$entry" || continue
  if grep -q '^flags:.*F' "$entry"; then
    echo "binfmt: ARM programs run through $(sed -n 's/^interpreter //p' "$entry") ($(basename "$entry"))"
    exit 0
  fi
  echo "binfmt: $(basename "$entry") handles ARM programs without the F flag, so its emulator" \
       "cannot be found inside a root; disable it or register it with F" >&2
  exit 1
done

conf=/usr/lib/binfmt.d/qemu-arm.conf
line=$(grep -v '^#' "$conf")
name=${BREVIX_BINFMT_NAME:-qemu-arm}
# A handler of that name that handles no ARM program (disabled, say) is
# someone's choice, and stays as it is.
[ ! -e "$binfmt/$name" ] ||
  { echo "binfmt: $name is there but handles no ARM program; enable it, or register an ARM handler by hand" >&2; exit 1; }
line=":$name:${line#:qemu-arm:}"
echo "$line" >"$binfmt/register"
echo "binfmt: registered $name: $(sed -n 's/^interpreter //p' "$binfmt/$name")"
