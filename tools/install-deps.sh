#!/bin/sh
# Installs the Debian packages the build and tests need, when run as root;
# otherwise names the missing ones.
set -eu

# build-essential: dpkg-buildpackage insists on it, and dpkg-dev only
# recommends it. git: the package check builds the previous release from
# the repository's history.
PACKAGES="clang clang-format black flake8 lld llvm cmake ninja-build g++ make googletest libgtest-dev libgmock-dev nlohmann-json3-dev \
libclang-rt-14-dev valgrind python3 qemu-system-x86 ovmf ovmf-ia32 uefitool-cli busybox-static \
linux-image-amd64 build-essential git dpkg-dev debhelper binutils lintian man-db prometheus prometheus-node-exporter systemd \
pkgconf libarchive-dev nettle-dev nasm acpica-tools uuid-dev"

missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

# OVMF is also built from Debian's edk2 source (tools/builders/edk2_ovmf.py), which
# apt fetches from a deb-src entry: the machine's own Debian entries, as
# source.
need_src=""
apt-cache showsrc edk2 2>/dev/null | grep -q '^Package: edk2' || need_src=1

[ -z "$missing" ] && [ -z "$need_src" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  [ -n "$missing" ] && echo "missing Debian packages:$missing (sudo apt-get install$missing)" >&2
  [ -n "$need_src" ] && echo "no deb-src entry gives Debian's edk2 source: add one, then apt-get update" >&2
  exit 1
fi
if [ -n "$need_src" ]; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    list=/etc/apt/sources.list.d/setupsync-debian-src.sources
    sed 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$list.tmp"
  else
    list=/etc/apt/sources.list.d/setupsync-debian-src.list
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$list.tmp"
  fi
  if [ ! -s "$list.tmp" ]; then
    rm -f "$list.tmp"
    echo "no Debian entry in /etc/apt to take edk2's source from: add a deb-src entry" >&2
    exit 1
  fi
  mv "$list.tmp" "$list"
  echo "added $list for Debian's edk2 source"
fi
[ -n "$missing" ] && echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# Prometheus and node_exporter come for their binaries only: their services
# must not start on installation (the tests start node_exporter themselves,
# on the loopback address).
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
if [ -n "$missing" ]; then
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
