#!/usr/bin/env bash
# Makes the distribution bundle: one top-level folder NAME holding
# install.sh, the files it installs and the programs (without debug data).
#   make-bundle.sh OUT.tar.gz NAME PROGRAM...
set -euo pipefail
out=$1 name=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d "$(dirname "$out")/.bundle.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
mkdir -p "$top/bin" "$top/units"
install -m 0755 "$here/install.sh" "$top/install.sh"
install -m 0644 "$here/web-globals.sh" "$here/packages.txt" "$here/kovo-logformat.conf" "$here/kovo-status.conf" \
  "$here/kovodesk-site.conf" "$top/"
install -m 0644 "$here"/units/* "$top/units/"
for program in "$@"; do
  strip --strip-debug -o "$top/bin/$(basename "$program")" "$program"
  chmod 0755 "$top/bin/$(basename "$program")"
done
tar --sort=name --owner=0 --group=0 --numeric-owner -czf "$out.tmp" -C "$stage" "$name"
mv -f "$out.tmp" "$out"
