#!/bin/sh
# Makes the home folder of busybox httpd for the Brevix profile list CGI:
#     HOME/cgi-bin/list_profiles.cgi                  -> CGI
#     HOME/corvane/http_cgi/brevix1/brevix1.xsd       -> SCHEMA
# as symbolic links to the installed files, and nothing else. HOME may lie in
# a staging tree (a firmware image's DESTDIR); CGI and SCHEMA are the paths on
# the target (default: the package's, /usr/lib/cgi-bin/list_profiles and
# /usr/share/brevix/brevix1.xsd) and need not exist where this runs.
# Usage: sh busybox-httpd-home.sh HOME [CGI [SCHEMA]]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 HOME [CGI [SCHEMA]]" >&2; exit 2; }
home=$1
cgi=${2:-/usr/lib/cgi-bin/list_profiles}
schema=${3:-/usr/share/brevix/brevix1.xsd}
mkdir -p "$home/cgi-bin" "$home/corvane/http_cgi/brevix1"
ln -sfn "$cgi" "$home/cgi-bin/list_profiles.cgi"
ln -sfn "$schema" "$home/corvane/http_cgi/brevix1/brevix1.xsd"
