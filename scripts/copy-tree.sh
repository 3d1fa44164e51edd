#!/usr/bin/env bash
# Copies the source tree as it stands into DEST (emptied first): the files
# that git tracks and the new ones that it does not ignore; outside a git
# checkout, everything but the build folders and out/.
# Usage: scripts/copy-tree.sh DEST
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
rm -rf "$dest" && mkdir -p "$dest"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$top/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
else
  tar -C "$top" --exclude='./build*' --exclude=./out -cf - . | tar -C "$dest" -xf -
fi
