#!/usr/bin/env bash
# Stages what a firmware image takes from the armhf build, the way a
# Yocto or Buildroot recipe does (cmake --install --strip with DESTDIR), lists
# it, and fails when something else is staged (a test program, a library) or
# when the CGI is missing or not stripped.
# Usage: scripts/arm-stage.sh DESTDIR [BUILD_DIR]   (default build-armhf)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 DESTDIR [BUILD_DIR]" >&2; exit 2; }
destdir=$(realpath -m "$1")
build=${2:-$top/build-armhf}

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
in_prefix() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }

prefix=$(cache_value CMAKE_INSTALL_PREFIX)
cgi_dir=$(in_prefix "$(cache_value BREVIX_CGI_DIR)")
data_value=$(cache_value BREVIX_DATA_DIR)
data_dir=""
[ -z "$data_value" ] || data_dir=$(in_prefix "$data_value")

# The image takes the CGI folder and the data folder, nothing else.
for_image() {
  case $1 in "$cgi_dir"/*) return 0 ;; esac
  [ -n "$data_dir" ] && case $1 in "$data_dir"/*) return 0 ;; esac
  return 1
}

rm -rf "$destdir"
DESTDIR="$destdir" cmake --install "$build" --strip >/dev/null

status=0
while IFS= read -r file; do
  path=${file#"$destdir"}
  size=$(stat -c %s "$file")
  echo "$path ($size bytes)"
  for_image "$path" || { echo "arm-stage: not for the image: $path" >&2; status=1; }
done < <(find "$destdir" \( -type f -o -type l \) | sort)

cgi="$destdir$cgi_dir/list_profiles"
if [ ! -f "$cgi" ]; then
  echo "arm-stage: no list_profiles in $cgi_dir" >&2
  status=1
elif arm-linux-gnueabihf-readelf -S "$cgi" | grep -qE '\.symtab|\.debug_'; then
  echo "arm-stage: $cgi_dir/list_profiles is not stripped" >&2
  status=1
fi
# Each schema of the source tree goes to the data folder.
for schema in "$top"/schema/*.xsd; do
  [ -e "$schema" ] || continue
  [ -f "$destdir$data_dir/$(basename "$schema")" ] ||
    { echo "arm-stage: schema $(basename "$schema") not staged" >&2; status=1; }
done
exit "$status"
