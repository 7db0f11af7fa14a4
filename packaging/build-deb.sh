#!/bin/sh
# Builds setupsync-inspect_<VERSION>_amd64.deb with Debian's own dpkg-deb
# from the statically linked binary. Every date in it is the last commit's,
# so the same commit gives the same bytes.
#
# usage: packaging/build-deb.sh BINARY OUTPUT.deb
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTPUT.deb" >&2
  exit 2
fi
binary=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
version=$(cat "$top/VERSION")
package=setupsync-inspect

if [ "$(dpkg-parsechangelog -l "$here/changelog" -S Version)" != "$version" ]; then
  echo "$0: packaging/changelog's top entry is not version $version (VERSION)" >&2
  exit 1
fi
# No Depends are computed: a binary that needs shared libraries would go
# out without them.
if readelf -d "$binary" | grep -q NEEDED; then
  echo "$0: $binary is dynamically linked; build it with 'make inspector'" >&2
  exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

umask 022
mkdir -p "$(dirname "$out")"
stage=${out%.deb}.root
rm -rf "$stage"
docs=$stage/usr/share/doc/$package
mkdir -p "$stage/DEBIAN" "$stage/usr/sbin" "$stage/usr/share/man/man8" "$docs" \
  "$stage/usr/lib/systemd/system" "$stage/usr/share/$package" "$stage/usr/share/lintian/overrides"

strip --remove-section=.comment --remove-section=.note -o "$stage/usr/sbin/$package" "$binary"
chmod 0755 "$stage/usr/sbin/$package"

sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$here/$package.8" >"$stage/usr/share/man/man8/$package.8"
gzip -9n "$stage/usr/share/man/man8/$package.8"

# The README's inspector chapter, up to the next chapter.
awk '/^## / { inside = ($0 ~ /^## Asking the running system/) } inside' "$top/README.md" >"$docs/README.md"
if [ ! -s "$docs/README.md" ]; then
  echo "$0: README.md has no chapter \"## Asking the running system\"" >&2
  exit 1
fi
gzip -9n "$docs/README.md"
cp "$here/copyright" "$docs/copyright"
cp "$here/changelog" "$docs/changelog"
gzip -9n "$docs/changelog"

cp "$here/$package.service" "$stage/usr/lib/systemd/system/$package.service"
cp "$here/lintian-overrides" "$stage/usr/share/lintian/overrides/$package"
cp "$here/setupsync.rules.yml" "$stage/usr/share/$package/setupsync.rules.yml"

size=$(du -sk --apparent-size "$stage/usr" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" "$here/control" >"$stage/DEBIAN/control"
install -m 0755 "$here/postinst" "$stage/DEBIAN/postinst"
install -m 0755 "$here/postrm" "$stage/DEBIAN/postrm"
(cd "$stage" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$stage/DEBIAN/md5sums"

find "$stage" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
rm -rf "$stage"
echo "$out: $(stat -c %s "$out") bytes"
