#!/usr/bin/env bash
# The test of what one request costs: PROGRAM's instructions for a request
# for the profile list (bench/count_instructions.sh) at most LIMIT times
# those of FLOOR, both writing the same document. The profiles stay in the
# working directory for callgrind_annotate. With SKIP_REASON, where valgrind
# cannot run the build or its count would mean nothing, it says so and exits
# 77, which CTest reports as skipped. WITHOUT_SECCOMP: the program that
# callgrind runs under (bench/count_instructions.sh).
# Usage: bench/check_instructions.sh WITHOUT_SECCOMP PROGRAM FLOOR LIMIT [SKIP_REASON]
set -euo pipefail
without_seccomp=$1 program=$2 floor=$3 limit=$4 skip=${5:-}
if [ -n "$skip" ]; then
    echo "skipped: $skip"
    exit 77
fi
if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed (scripts/deps.sh bench); the count cannot be taken" >&2
    exit 1
fi
here=$(dirname "$0")
name=$(basename "$program") floor_name=$(basename "$floor")
have=$("$here/count_instructions.sh" "$without_seccomp" "$program" "callgrind.$name" "$name.out")
base=$("$here/count_instructions.sh" "$without_seccomp" "$floor" "callgrind.$floor_name" "$floor_name.out")
if ! cmp -s "$name.out" "$floor_name.out"; then
    echo "$name and $floor_name do not write the same document; no comparison" >&2
    exit 1
fi
ratio=$(awk -v a="$have" -v b="$base" 'BEGIN { printf "%.3f", a / b }')
echo "$name: $have instructions, $floor_name: $base; ratio $ratio (target <= $limit)"
if awk -v a="$have" -v b="$base" -v l="$limit" 'BEGIN { exit !(a / b > l) }'; then
    echo "target missed: every import, library or step added to the request path is paid on" \
         "every request (profiles: $PWD/callgrind.$name, $PWD/callgrind.$floor_name)" >&2
    exit 1
fi
