#!/usr/bin/env bash
# Builds the armhf CGI as a Yocto or Buildroot recipe does, with the CMake
# configuration that docs/arm.md gives (a toolchain file, prefix /usr, the CGI
# folder, tests off), stages it with DESTDIR, and checks the staged tree: an
# image build takes it as it is. The tree holds exactly
#     /usr/lib/cgi-bin/list_profiles   a stripped ARM program
#     /usr/share/brevix/brevix1.xsd    the schema of the source tree
# and the busybox httpd home that the package's example script makes in it
# points at those two files.
# The same staging of a native build (prefix /usr, the default CGI folder)
# gives the same tree.
# Usage: scripts/arm-recipe-stage.sh [BUILD_DIR]   (default build-armhf-recipe;
#        the native build goes to BUILD_DIR-native)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build-armhf-recipe}")
say() { echo "arm-recipe-stage: $*"; }
fail() { echo "arm-recipe-stage: FAILED: $*" >&2; exit 1; }

"$top/scripts/deps.sh" arm
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
want="/usr/lib/cgi-bin/list_profiles
/usr/share/brevix/brevix1.xsd"

# stage_and_check WHAT BUILD_DIR MACHINE READELF CMAKE_OPTION...: configures
# with the image's prefix and no tests, builds, stages into $stage/image and
# checks it.
stage_and_check() {
  local what=$1 build_dir=$2 machine=$3 readelf=$4
  shift 4
  cmake -S "$top" -B "$build_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr \
    "$@" \
    -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
  rm -rf "$stage/image"
  DESTDIR="$stage/image" cmake --install "$build_dir" --strip >/dev/null
  local got cgi
  got=$(cd "$stage/image" && find . ! -type d | sed 's|^\.||' | sort)
  [ "$got" = "$want" ] ||
    fail "$what: the staged tree holds: $(echo "$got" | paste -sd' '), not: $(echo "$want" | paste -sd' ')"
  cgi=$stage/image/usr/lib/cgi-bin/list_profiles
  [ -x "$cgi" ] || fail "$what: /usr/lib/cgi-bin/list_profiles is not executable"
  "$readelf" -h "$cgi" | grep -q "Machine: *$machine\$" || fail "$what: the CGI is not a $machine program"
  ! "$readelf" -S "$cgi" | grep -qE '\.symtab|\.debug_' || fail "$what: the CGI is not stripped"
  cmp -s "$top/schema/brevix1.xsd" "$stage/image/usr/share/brevix/brevix1.xsd" ||
    fail "$what: the staged schema differs from schema/brevix1.xsd"
  say "ok: $what: $(cd "$stage/image" && find . ! -type d -printf '/%P (%s bytes)\n' | sort | paste -sd' ')"
}
# The recipe's configuration: its toolchain file (ours stands in for the
# build system's), the prefix, the CGI folder, no tests.
toolchain=-DCMAKE_TOOLCHAIN_FILE=$top/cmake/arm-linux-gnueabihf.cmake
stage_and_check "armhf, -DBREVIX_CGI_DIR=lib/cgi-bin" "$build" ARM arm-linux-gnueabihf-readelf \
  "$toolchain" -DBREVIX_CGI_DIR=lib/cgi-bin
stage_and_check "armhf, the default CGI folder" "$build" ARM arm-linux-gnueabihf-readelf \
  "$toolchain" -UBREVIX_CGI_DIR
# Natively on Debian, GNUInstallDirs' library folder under /usr is the
# multiarch one (lib/x86_64-linux-gnu): the CGI folder is not below it.
stage_and_check "native, the default CGI folder" "$build-native" "$(readelf -h /bin/sh | sed -n 's/^ *Machine: *//p')" readelf \
  -UBREVIX_CGI_DIR

# busybox httpd's home, made in the staged tree by the package's example.
sh "$top/examples/busybox/busybox-httpd-home.sh" "$stage/image/srv/brevix-httpd"
for link in cgi-bin/list_profiles.cgi corvane/http_cgi/brevix1/brevix1.xsd; do
  target=$(readlink "$stage/image/srv/brevix-httpd/$link") || fail "no link $link in the busybox home"
  [ -f "$stage/image$target" ] || fail "the busybox home's $link points at $target, which the tree lacks"
done
say "ok: the busybox httpd home in the tree points at the staged CGI and schema"
