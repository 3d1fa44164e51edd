#!/usr/bin/env bash
# The machine's caches of roots and images (lib.sh): a root is built once,
# in its .tmp folder with its log, while a second caller waits on the lock
# and then takes it as it is; a failed build leaves no root and shows the
# end of its log; a new root of a name takes the place of that name's other
# roots, not of another name's. A new image deletes the other images of its
# kind, but not those that a run holds, which go once no run holds them.
# Usage: tests/system/cache-checks.sh
set -euo pipefail
say_prefix=cache-checks
# shellcheck source=tests/system/lib.sh
. "$(dirname "$0")/lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

roots=$scratch/roots
lock=$roots/.lock
# build DIR: a root's build that takes a while and counts itself.
build() { sleep 0.5; mkdir "$1"; echo "built" >"$1/marker"; echo "a build" >>"$scratch/builds"; echo "unpacking"; }
build_fails() { mkdir "$1"; echo "the first step"; false; echo "never here"; }
root_of() { cached_root "$roots/$1" "$lock" "the root $1" "${@:2}" 2>>"$scratch/messages"; }

# Two callers at once: one builds, the other waits and takes its root.
root_of x-armhf-bookworm-1111 build >"$scratch/first" &
root_of x-armhf-bookworm-1111 build >"$scratch/second" || bad "the second caller failed: $(cat "$scratch/messages")"
wait $! || bad "the first caller failed: $(cat "$scratch/messages")"
x1=$roots/x-armhf-bookworm-1111
[ "$(cat "$scratch/first" "$scratch/second")" = "$x1"$'\n'"$x1" ] || bad "the callers got $(cat "$scratch/first" "$scratch/second")"
[ "$(wc -l <"$scratch/builds")" = 1 ] || bad "two callers at once built $(wc -l <"$scratch/builds") times"
[ -f "$x1/marker" ] && [ -f "$x1.ready" ] && [ ! -e "$x1.tmp" ] || bad "no whole root: $(ls "$roots")"
grep -qx unpacking "$x1.log" || bad "the build's output is not in its log"

# A cached root is taken as it is, whatever its build would do now.
[ "$(root_of x-armhf-bookworm-1111 build_fails)" = "$x1" ] || bad "a cached root was built again"

# A failed build: no root, the end of its log shown, no later step run.
# (As no condition: errexit would be off in the build.)
set +e
(root_of z-armhf-bookworm-2222 build_fails >/dev/null)
status=$?
set -e
[ "$status" = 1 ] || bad "a failed build gave status $status"
grep -q "the first step" "$scratch/messages" && grep -q "the build of the root z-armhf-bookworm-2222 failed" "$scratch/messages" ||
  bad "a failed build did not show its log's end: $(cat "$scratch/messages")"
! grep -q "never here" "$roots/z-armhf-bookworm-2222.log" || bad "the build went on after a failed command"
[ ! -e "$roots/z-armhf-bookworm-2222" ] && [ ! -e "$roots/z-armhf-bookworm-2222.ready" ] || bad "a failed build left a root"

# Another key of x takes the place of x's other roots, not of y's.
root_of y-armhf-bookworm-3333 build >/dev/null
root_of x-armhf-bookworm-4444 build >/dev/null
[ ! -e "$x1" ] && [ ! -e "$x1.ready" ] && [ ! -e "$x1.log" ] || bad "x's old root stayed beside its new one"
[ -f "$roots/y-armhf-bookworm-3333.ready" ] || bad "a new root of x removed y's"

# Images: a run holds one while it boots it.
images=$scratch/images
for image in camera-old camera-held camera-new lifecycle-other; do
  mkdir -p "$images/$image" && : >"$images/$image/ready"
done
(image_hold 7 "$images/camera-held" || exit 1; : >"$scratch/held"
 while [ ! -e "$scratch/release" ]; do sleep 0.05; done) &
holder=$!
wait_for 10 "the run's hold on its image" test -e "$scratch/held"
images_prune "$images" camera "$images/camera-new" 2>"$scratch/prune"
[ ! -e "$images/camera-old" ] || bad "an image of the kind that no run holds stayed"
[ -d "$images/camera-held" ] || bad "the image that a run holds was deleted under it"
[ -d "$images/camera-new" ] && [ -d "$images/lifecycle-other" ] || bad "the new image, or another kind's, was deleted"
grep -q "kept $images/camera-held" "$scratch/prune" || bad "no word of the image kept: $(cat "$scratch/prune")"
: >"$scratch/release"
wait "$holder"
images_prune "$images" camera "$images/camera-new" 2>/dev/null
[ ! -e "$images/camera-held" ] || bad "the image stayed once no run held it"
! image_hold 8 "$images/camera-held" 2>/dev/null || bad "a deleted image was held"

[ "$failures" = 0 ] || exit 1
echo "cache-checks: every check passed"
