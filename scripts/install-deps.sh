#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps.txt (or in the list
# file given as the argument); does nothing when they are all present
# already, so repeated runs need no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/deps.txt}
mapfile -t pkgs < <(grep -v '^\s*#' "$list" | grep -v '^\s*$')
missing=()
for p in "${pkgs[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = installed ] || missing+=("$p")
done
# Debian's nodejs comes without npm; other builds of nodejs carry their own.
if [[ " ${pkgs[*]} " == *" nodejs "* ]] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The package starts the system's PowerDNS where systemd runs; the tests
  # start their own, so the one installed here is stopped again.
  if [[ " ${missing[*]} " == *" pdns-server "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now pdns.service || true
  fi
fi
# The tests of SQL errors in another language than English set the server's
# messages to German for their own sessions, which needs that locale. Made as
# a folder rather than in the archive, so that a server already running (which
# looked for the archive once) finds it too.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  localedef --no-archive -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
