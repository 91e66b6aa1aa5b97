#!/usr/bin/env bash
# Prints the path of a Debian 12 root file system made with debootstrap, with
# the package lists and every package the bundle's install.sh installs already
# downloaded (not installed), so that install.sh can run in it offline.
# The root is kept under /var/cache and made again only when the package list
# or this script changes; callers must not change it (mount it read-only
# below an overlay, or copy it).
#   debian-root.sh PACKAGE-LIST
set -euo pipefail
list=$1
mirror=${KOVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=/var/cache/kovodesk-testroot
key=$(cat "$list" "$0" | sha256sum | cut -c1-16)
root=$cache/bookworm-$key
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
mkdir -p "$cache"
# One builder at a time; a second caller waits and then finds the root made.
exec 9>"$cache/.lock"
flock 9
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi
work=$(mktemp -d "$cache/.work.XXXXXX")
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase bookworm "$work" "$mirror" >"$work.log" 2>&1 ||
  { tail -n 30 "$work.log" >&2; rm -f "$work.log"; exit 1; }
rm -f "$work.log"
cp /etc/resolv.conf "$work/etc/resolv.conf"
printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror" >"$work/etc/apt/sources.list"
# dpkg without fsync: the root is thrown away after each test.
echo force-unsafe-io >"$work/etc/dpkg/dpkg.cfg.d/kovo-test-unsafe-io"
mapfile -t pkgs < <(grep -v '^\s*#' "$list" | grep -v '^\s*$')
chroot "$work" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
chroot "$work" /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --download-only --no-install-recommends "${pkgs[@]}" >/dev/null
touch "$work/.complete"
mv "$work" "$root"
trap - EXIT
# Roots made for an older list are of no further use.
for old in "$cache"/bookworm-*; do
  [ "$old" = "$root" ] || rm -rf "$old"
done
echo "$root"
