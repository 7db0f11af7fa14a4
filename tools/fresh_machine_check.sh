#!/bin/sh
# The README's commands on a fresh machine: a Debian 12 minbase system made
# by debootstrap, with only the README's one prerequisite (make) and man-db's
# cat-page directory as a standard install keeps it, runs `make demo` and
# `make test` in a clone of this repository, the latter started as a script
# would start it and under a strict environment (below). Finds a missing install step
# that a machine set up long ago hides. Needs root and Debian's archive; takes
# about as long as `make test` plus the downloads (about 460 MB).
#
# usage: tools/fresh_machine_check.sh [SUITE]     (SUITE: bookworm)
# Exit status: 0 both commands passed, 1 one of them failed, 2 cannot run.
set -eu

suite=${1:-bookworm}
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: must run as root (debootstrap, chroot and the mounts need it)" >&2
  exit 2
fi
if [ ! -d "$top/.git" ]; then
  echo "$0: $top is not a clone: the check clones it, history included" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

# The archive this machine installs from.
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\/debian\) .*/\2/p' /etc/apt/sources.list 2>/dev/null |
  head -n 1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# Not under build/: `make clean` must never walk into the mounts.
machine=$(mktemp -d "${TMPDIR:-/var/tmp}/setupsync-fresh-machine.XXXXXX")
# Its root directory, open to every user as a machine's / is (mktemp makes
# it 0700, and the tests that run as nobody could not even load libc).
chmod 0755 "$machine"
# Every mount below the machine, deepest first (findmnt -R lists nothing
# when the directory itself is no mount point).
mounts() {
  findmnt -rn -o TARGET | awk -v top="$machine/" 'index($0, top) == 1' | sort -r
}
cleanup() {
  for mount in $(mounts); do
    umount -l "$mount" 2>/dev/null || true
  done
  if [ -n "$(mounts)" ]; then
    echo "$0: mounts left under $machine; not removing it" >&2
    return
  fi
  # Never across into a file system that is still attached.
  rm -rf --one-file-system "$machine"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

started=$(date +%s)
echo "fresh machine: debootstrap --variant=minbase $suite from $mirror into $machine"
debootstrap --variant=minbase "$suite" "$machine" "$mirror" >"$machine.debootstrap.log" 2>&1 || {
  tail -n 20 "$machine.debootstrap.log" >&2
  echo "$0: debootstrap failed; the log is $machine.debootstrap.log" >&2
  exit 2
}
rm -f "$machine.debootstrap.log"
cp /etc/resolv.conf "$machine/etc/resolv.conf"
# The archive as this kind of machine has it, updates and security included
# (debootstrap writes the release's main component alone).
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$machine/etc/apt/sources.list.d/debian.sources"
  rm -f "$machine/etc/apt/sources.list"
fi
# A standard install's man-db keeps cat pages there; minbase has none.
install -d -o 6 -g 12 -m 2755 "$machine/var/cache/man" "$machine/var/cache/man/cat8"
mount -t proc proc "$machine/proc"
mount -t sysfs sysfs "$machine/sys"
mount --rbind /dev "$machine/dev"
mount -t tmpfs tmpfs "$machine/run"
mount -t tmpfs tmpfs "$machine/tmp"
git clone -q "$top" "$machine/root/setupsync"
echo "fresh machine: ready in $(($(date +%s) - started)) s; now the README's commands"

status=0
# make test as a script starts it, under everything a suite must not take
# for granted: in the background with no terminal, SIGINT, SIGQUIT and
# SIGPIPE ignored, the C locale, umask 077, a TMPDIR of its own, in a
# checkout others cannot enter (/root).
chroot "$machine" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /bin/sh -c '
  set -e
  cd /root/setupsync
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq make >/dev/null
  make demo
  mkdir -m 0700 /root/tmp
  (trap "" INT QUIT PIPE; umask 077; exec env LC_ALL=C TMPDIR=/root/tmp setsid -w make test </dev/null) &
  wait $!
' || status=1
echo "fresh machine: $( [ $status -eq 0 ] && echo passed || echo FAILED ) in $(($(date +%s) - started)) s"
exit $status
