#!/usr/bin/env bash
# Checks that a built program carries the hardening the build promises: PIE,
# full RELRO (a GNU_RELRO segment and BIND_NOW), the stack protector,
# fortified calls and a non-executable stack; and that it needs no C++
# runtime. Reads the ELF file only, so it works for cross builds too.
# Usage: scripts/check_hardening.sh PROGRAM...  (READELF=... for another readelf)
set -euo pipefail
readelf=${READELF:-readelf}
[ $# -gt 0 ] || { echo "usage: $0 PROGRAM..." >&2; exit 2; }

status=0
for program in "$@"; do
    headers=$(LC_ALL=C "$readelf" -W --file-header --program-headers --dynamic "$program")
    symbols=$(LC_ALL=C "$readelf" -W --dyn-syms "$program" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')
    failed=()
    grep -Eq '^ *Type: +DYN' <<<"$headers" && grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$headers" \
        || failed+=("PIE")
    grep -Eq '^ *GNU_RELRO ' <<<"$headers" || failed+=("RELRO (no GNU_RELRO segment)")
    grep -Eq '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$headers" \
        || failed+=("full RELRO (no BIND_NOW)")
    grep -qx '__stack_chk_fail' <<<"$symbols" || failed+=("stack protector (no __stack_chk_fail)")
    grep -Eqx '__[a-z0-9_]+_chk' <<<"$symbols" || failed+=("fortified calls (no __*_chk)")
    stack=$(grep -E '^ *GNU_STACK ' <<<"$headers" || true)
    { [ -n "$stack" ] && ! grep -Eq ' RWE ' <<<"$stack"; } || failed+=("non-executable stack")
    if grep -Eq '\(NEEDED\).*\[libstdc\+\+' <<<"$headers"; then
        failed+=("no C++ runtime (needs libstdc++)")
    fi
    if [ ${#failed[@]} -eq 0 ]; then
        echo "$program: PIE, full RELRO, stack protector, fortified ($(grep -Ecx '__[a-z0-9_]+_chk' <<<"$symbols") calls), NX stack: ok"
    else
        for f in "${failed[@]}"; do echo "$program: missing: $f" >&2; done
        status=1
    fi
done
exit $status
