#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs each for a
# while, all at once. A crash, a sanitizer report, a leak or a broken check
# of a target fails; the input that did it is kept under build-fuzz/findings/
# and belongs, once mended, in fuzz/regressions/<target>/, whose inputs every
# build's test suite replays.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]  (default 60) [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cgi_query validators request)

scripts/deps.sh fuzzers
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"

work=$top/build-fuzz/fuzzing
rm -rf "$work" "$top/build-fuzz/findings"
pids=()
for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus" "$top/build-fuzz/findings/$target"
    # The seeds stay as they are: what the fuzzer adds goes to the work corpus.
    # The request target's own standard error is closed (the CGI library
    # writes a line there for each request without REQUEST_METHOD); libFuzzer
    # and the sanitizers keep their own copy of it for their reports.
    quiet=()
    [ "$target" != request ] || quiet=(-close_fd_mask=2)
    build-fuzz/fuzz/"${target}_fuzzer" "$work/$target/corpus" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        "${quiet[@]}" -print_final_stats=1 \
        -artifact_prefix="$top/build-fuzz/findings/$target/" \
        >"$work/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -n 1)
    if [ "$status" -eq 0 ]; then
        echo "fuzz: $target: ${runs:-?} executions in ${seconds} s, nothing found"
    else
        echo "fuzz: $target: FAILED (status $status) after ${runs:-?} executions" >&2
        grep -E '^finding:|ERROR|SUMMARY|Test unit written|^ *#[0-9]+ ' "$work/$target.log" | head -n 40 >&2 || true
        echo "fuzz: $target: whole log: $work/$target.log; the input: build-fuzz/findings/$target/" >&2
        failed=1
    fi
done
exit $failed
