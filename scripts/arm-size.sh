#!/usr/bin/env bash
# Prints the size of the stripped armhf list_profiles, as a firmware image
# takes it, and fails when it is over the limit (64 KiB) or when a module of
# src/ is missing from the program.
# Usage: scripts/arm-size.sh [BUILD_DIR]   (default build-armhf, the armhf preset)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-armhf}
limit=65536

"$top/scripts/deps.sh" arm
if [ ! -f "$build/CMakeCache.txt" ]; then
  [ "$build" = "$top/build-armhf" ] || { echo "arm-size: $build is not configured" >&2; exit 2; }
  cmake --preset armhf -S "$top" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null

# Every module of the settings interface is linked into the program, used or
# not: a size taken without one of them would flatter the program.
link="$build/CMakeFiles/list_profiles.dir/link.txt"
missing=0
for source in "$top"/src/*.cpp; do
  name=$(basename "$source")
  grep -q "src/$name\.o" "$link" || { echo "arm-size: src/$name is not linked into list_profiles" >&2; missing=1; }
done
[ "$missing" -eq 0 ] || exit 1

# The stripped file is the one that the install step stages.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
"$top/scripts/arm-stage.sh" "$stage/root" "$build" >/dev/null
program=$(find "$stage/root" -type f -name list_profiles)

arm-linux-gnueabihf-readelf -h "$program" | grep -q 'Machine: *ARM$' || { echo "arm-size: $program is not an ARM program" >&2; exit 1; }
size=$(stat -c %s "$program")
needed=$(arm-linux-gnueabihf-readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
printf 'list_profiles (armhf, stripped): %d bytes (%d.%d KiB), limit %d bytes (64 KiB)\n' \
  "$size" $((size / 1024)) $((size % 1024 * 10 / 1024)) "$limit"
echo "needs: $needed"
if [ "$size" -gt "$limit" ]; then
  echo "arm-size: over the limit by $((size - limit)) bytes" >&2
  exit 1
fi
