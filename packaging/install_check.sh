#!/bin/sh
# Installs the package on this machine as an operator would, checks what
# landed where (the unit as systemd reads it, enabled; the manual page; the
# rules), then purges it and checks that nothing is left. A machine that
# already has the package installed is left alone.
#
# usage: packaging/install_check.sh PACKAGE.deb
set -eu

deb=$1
package=setupsync-inspect
unit=/usr/lib/systemd/system/$package.service
wanted=/etc/systemd/system/multi-user.target.wants/$package.service
version=$(dpkg-deb -f "$deb" Version)

if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
  echo "install check: $package is installed on this machine already; not touching it" >&2
  exit 1
fi
trap 'dpkg --purge "$package" >/dev/null 2>&1 || true' EXIT

fail() {
  echo "install check: FAILED: $*" >&2
  exit 1
}

dpkg -i "$deb" >/dev/null 2>&1 || fail "dpkg -i $deb"
[ "$($package --version)" = "$package $version" ] || fail "$package --version is not $version"
[ "$(man -w $package)" = "/usr/share/man/man8/$package.8.gz" ] || fail "no manual page $package(8)"
# Warnings too: systemd ignores a line it cannot parse and still exits 0.
said=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
[ -L "$wanted" ] || fail "the unit is not enabled ($wanted missing)"
promtool check rules /usr/share/$package/setupsync.rules.yml >/dev/null || fail "installed rules"
echo "installed $package $version: unit verified by systemd-analyze and enabled, manual page found"

dpkg --purge "$package" >/dev/null 2>&1 || fail "dpkg --purge $package"
for path in /usr/sbin/$package "$unit" "$wanted" /usr/share/doc/$package; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path left after purge"
  fi
done
echo "purged: nothing left"
