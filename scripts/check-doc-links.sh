#!/usr/bin/env bash
# Checks the relative links of the docs: in README.md and docs/*.md, every
# link to a file of the tree must reach one, and every #anchor must be a
# heading of the page it points to (as the forge makes anchors: lower case,
# punctuation dropped, spaces as "-", "-1" and on for repeats). Links with a
# scheme (https:, mailto:) are not followed, nor those in code.
# Prints each broken link as FILE:LINE and exits 1 when there is one.
# Usage: scripts/check-doc-links.sh [FILE.md...]   (default README.md docs/*.md)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ $# -gt 0 ] || set -- README.md docs/*.md

awk '
  # anchors_of(page): fills anchors[page, ANCHOR] from the headings of page,
  # once; false when page cannot be read.
  function anchors_of(page,    line, text, slug, fenced, n) {
    if (page in read) return read[page]
    read[page] = 0; fenced = 0
    while ((getline line < page) > 0) {
      read[page] = 1
      if (line ~ /^[ \t]*(```|~~~)/) { fenced = !fenced; continue }
      if (fenced || line !~ /^#+[ \t]/) continue
      text = line; sub(/^#+[ \t]+/, "", text); sub(/[ \t]+#*[ \t]*$/, "", text)
      slug = tolower(text)
      gsub(/[^a-z0-9 _-]/, "", slug)
      gsub(/ /, "-", slug)
      n = seen[page, slug]++
      anchors[page, n ? slug "-" n : slug] = 1
    }
    close(page)
    return read[page]
  }
  function dir_of(path) { return path ~ /\// ? substr(path, 1, match(path, /[^\/]*$/) - 1) : "" }
  function exists(path) { return system("test -e \"" path "\"") == 0 }
  function broken(why) { printf "%s:%d: %s\n", FILENAME, FNR, why; bad = 1 }
  function check(target,    path, anchor, hash) {
    if (target ~ /^[A-Za-z][A-Za-z0-9+.-]*:/) return   # https:, mailto: and the like
    sub(/[ \t]+"[^"]*"$/, "", target)                   # a title after the target
    hash = index(target, "#")
    path = hash ? substr(target, 1, hash - 1) : target
    anchor = hash ? substr(target, hash + 1) : ""
    path = path == "" ? FILENAME : dir_of(FILENAME) path
    if (!exists(path)) { broken("link to " target ": no file " path); return }
    if (anchor == "" || path !~ /\.md$/) return
    if (!anchors_of(path) || !((path, anchor) in anchors))
      broken("link to " target ": no heading #" anchor " in " path)
  }
  FNR == 1 { fenced = 0 }
  /^[ \t]*(```|~~~)/ { fenced = !fenced; next }
  fenced || /^(    |\t)/ { next }                      # code blocks
  {
    line = $0
    gsub(/`[^`]*`/, "", line)                           # code spans
    if (match(line, /^ *\[[^]]+\]: */)) {               # a reference definition
      target = substr(line, RSTART + RLENGTH); sub(/[ \t].*/, "", target); check(target)
      next
    }
    while (match(line, /\]\([^)]*\)/)) {
      check(substr(line, RSTART + 2, RLENGTH - 3))
      line = substr(line, RSTART + RLENGTH)
    }
  }
  END { exit bad }' "$@"
