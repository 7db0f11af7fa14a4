#!/bin/sh
# Builds the Debian packages, setupsync-inspect for the machines and
# setupsync-monitoring for the Prometheus server, with dpkg-buildpackage
# from a copy of the source tree without its version control, as a source
# package would be unpacked: debhelper dates everything from
# debian/changelog, so the same tree gives the same bytes. Both .deb files
# are copied into OUTDIR.
#
# usage: packaging/build-deb.sh WORKDIR OUTDIR
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 WORKDIR OUTDIR" >&2
  exit 2
fi
work=$1
out=$2
top=$(cd "$(dirname "$0")/.." && pwd)
# WORKDIR is emptied first.
case $out/ in
  "$work"/*) echo "$0: OUTDIR must be outside WORKDIR ($work)" >&2; exit 2 ;;
esac
version=$(cat "$top/VERSION")
source=$work/setupsync-inspect-$version

rm -rf "$work"
mkdir -p "$source" "$out"
(cd "$top" && tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' .) | tar -x -C "$source"
(cd "$source" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -n 30 "$work/build.log" >&2
  echo "$0: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
}
for deb in "setupsync-inspect_${version}_amd64.deb" "setupsync-monitoring_${version}_all.deb"; do
  cp "$work/$deb" "$out/$deb"
  echo "$out/$deb: $(stat -c %s "$out/$deb") bytes"
done
