#!/usr/bin/env bash
# Makes the distribution bundle: one top-level folder NAME holding
# install.sh, the files it installs, Apache's module and the programs
# (without debug data).
#   make-bundle.sh OUT.tar.gz NAME MODULE PROGRAM...
set -euo pipefail
out=$1 name=$2 module=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d "$(dirname "$out")/.bundle.XXXXXX")
trap 'rm -rf "$stage"' EXIT
top=$stage/$name
mkdir -p "$top/bin" "$top/units"
install -m 0755 "$here/install.sh" "$top/install.sh"
install -m 0644 "$here/web-globals.sh" "$here/packages.txt" "$here/kovo-logformat.conf" "$here/kovo-status.conf" \
  "$here/kovodesk-site.conf" "$here/kovo_site.conf" "$top/"
strip --strip-debug -o "$top/mod_kovo_site.so" "$module"
chmod 0644 "$top/mod_kovo_site.so"
install -m 0644 "$here"/units/* "$top/units/"
for program in "$@"; do
  strip --strip-debug -o "$top/bin/$(basename "$program")" "$program"
  chmod 0755 "$top/bin/$(basename "$program")"
done
tar --sort=name --owner=0 --group=0 --numeric-owner -czf "$out.tmp" -C "$stage" "$name"
mv -f "$out.tmp" "$out"
