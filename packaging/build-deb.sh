#!/bin/sh
# Builds setupsync-inspect's Debian package with dpkg-buildpackage from a
# copy of the source tree without its version control, as a source package
# would be unpacked: debhelper dates everything from debian/changelog, so
# the same tree gives the same bytes.
#
# usage: packaging/build-deb.sh WORKDIR OUTPUT.deb
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 WORKDIR OUTPUT.deb" >&2
  exit 2
fi
work=$1
out=$2
top=$(cd "$(dirname "$0")/.." && pwd)
# WORKDIR is emptied first.
case $out in
  "$work"/*) echo "$0: OUTPUT.deb must be outside WORKDIR ($work)" >&2; exit 2 ;;
esac
source=$work/setupsync-inspect-$(cat "$top/VERSION")

rm -rf "$work"
mkdir -p "$source" "$(dirname "$out")"
(cd "$top" && tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' .) | tar -x -C "$source"
(cd "$source" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -n 30 "$work/build.log" >&2
  echo "$0: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
}
cp "$work"/setupsync-inspect_*_amd64.deb "$out"
echo "$out: $(stat -c %s "$out") bytes"
