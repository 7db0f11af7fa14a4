#!/bin/sh
# Installs the Debian packages the build and tests need, when run as root;
# otherwise names the missing ones.
set -eu

PACKAGES="clang lld llvm cmake ninja-build g++ make googletest libgtest-dev libgmock-dev \
libclang-rt-14-dev valgrind python3 qemu-system-x86 ovmf ovmf-ia32 uefitool-cli busybox-static \
linux-image-amd64"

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
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
