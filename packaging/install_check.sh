#!/bin/sh
# Installs the package on this machine as an operator would, checks what
# landed where (both units as systemd reads them, the timer enabled, the
# manual page, the rules, a dynamically linked binary that runs), then
# purges it and checks that nothing is left. A machine that already has the
# package installed is left alone.
#
# usage: packaging/install_check.sh PACKAGE.deb
set -eu

deb=$1
package=setupsync-inspect
units=/lib/systemd/system
wanted=/etc/systemd/system/timers.target.wants/$package.timer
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
readelf -d /usr/sbin/$package | grep -q NEEDED || fail "/usr/sbin/$package is not dynamically linked"
[ "$(man -w $package)" = "/usr/share/man/man8/$package.8.gz" ] || fail "no manual page $package(8)"
# Warnings too: systemd ignores a line it cannot parse and still exits 0.
said=$(systemd-analyze verify "$units/$package.service" "$units/$package.timer" 2>&1) ||
  fail "systemd-analyze verify: $said"
[ -z "$said" ] || fail "systemd-analyze verify: $said"
[ -L "$wanted" ] || fail "the timer is not enabled ($wanted missing)"
[ ! -e /etc/systemd/system/multi-user.target.wants/$package.service ] || fail "the boot waits for the service"
promtool check rules /usr/share/$package/setupsync.rules.yml >/dev/null || fail "installed rules"
echo "installed $package $version: units verified by systemd-analyze, timer enabled, manual page found"

# What a run leaves goes with the package.
/usr/sbin/$package --prometheus --output /var/lib/prometheus/node-exporter/setupsync.prom >/dev/null 2>&1 || true
[ -f /var/lib/prometheus/node-exporter/setupsync.prom ] || fail "no metrics written"
dpkg --purge "$package" >/dev/null 2>&1 || fail "dpkg --purge $package"
for path in /usr/sbin/$package "$units/$package.service" "$units/$package.timer" "$wanted" \
  /usr/share/doc/$package /var/lib/prometheus/node-exporter/setupsync.prom /var/lib/systemd/deb-systemd-helper-enabled/$package.timer.dsh-also; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    fail "$path left after purge"
  fi
done
echo "purged: nothing left"
