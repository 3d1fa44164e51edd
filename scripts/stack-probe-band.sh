#!/usr/bin/env bash
# Prints the valgrind option that lets memcheck pass over the stack clash
# probes of 32-bit ARM programs, and nothing else below the stack pointer.
#
# With -fstack-clash-protection, GCC's ARM code probes each new frame before
# it moves the stack pointer: "mov.w ip, #4096; sub.w ip, sp, ip;
# str r0, [ip, #N]" (GCC 12, Thumb-2) writes 4 bytes at 4096 - N below the
# stack pointer, which memcheck reports as an invalid write. The probes of the given programs lie in one narrow band (a
# frame's size below the stack pointer); the option ignores exactly that band,
# so every other access below the stack pointer is still reported. Prints
# nothing when the programs hold no probe.
# Usage: scripts/stack-probe-band.sh OBJDUMP PROGRAM...
set -euo pipefail
objdump=$1
shift
offsets=$(for program in "$@"; do
            "$objdump" -d --no-show-raw-insn "$program"
          done | awk '/sub(\.w)?[ \t]+ip, sp, ip/ { probe = 1; next }
                      probe && /str(\.w)?[ \t]+r0, \[ip, #[0-9]+\]/ {
                        n = $0; sub(/.*#/, "", n); sub(/\].*/, "", n); print 4096 - n }
                      { probe = 0 }' | sort -n)
[ -n "$offsets" ] || exit 0
# A 4-byte write at offset N below the stack pointer covers offsets N to N-3.
echo "--ignore-range-below-sp=$(tail -n 1 <<<"$offsets")-$(( $(head -n 1 <<<"$offsets") - 3 ))"
