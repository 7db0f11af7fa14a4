#!/bin/sh
# The package build refuses a tree whose VERSION and debian/changelog
# disagree, and takes one where they agree.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$top/debian" "$work/debian"

# debian/rules reads both files when it is parsed: a dry run of clean is enough.
parse() {
  (cd "$work" && make -s -n -f debian/rules clean 2>&1 >/dev/null)
}

cp "$top/VERSION" "$work/VERSION"
said=$(parse) || { echo "version check: FAILED: the tree's own VERSION is refused: $said" >&2; exit 1; }

echo 0.0.1 >"$work/VERSION"
if said=$(parse); then
  echo "version check: FAILED: VERSION 0.0.1 beside changelog $(cat "$top/VERSION") was taken" >&2
  exit 1
fi
case $said in
  *"VERSION holds 0.0.1"*) echo "version check: a VERSION the changelog does not name is refused" ;;
  *) echo "version check: FAILED: refused without saying why: $said" >&2; exit 1 ;;
esac
