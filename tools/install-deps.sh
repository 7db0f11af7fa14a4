#!/bin/sh
# Installs the Debian packages the build and tests need, when run as root;
# otherwise names the missing ones.
set -eu

PACKAGES="clang clang-format lld llvm cmake ninja-build g++ make googletest libgtest-dev libgmock-dev nlohmann-json3-dev \
libclang-rt-14-dev valgrind python3 qemu-system-x86 ovmf ovmf-ia32 uefitool-cli busybox-static \
linux-image-amd64 dpkg-dev debhelper binutils lintian man-db prometheus prometheus-node-exporter systemd \
pkgconf libarchive-dev nettle-dev"

missing=""
for package in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages:$missing" >&2
  echo "install them with: sudo apt-get install$missing" >&2
  exit 1
fi
echo "installing:$missing"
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
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
