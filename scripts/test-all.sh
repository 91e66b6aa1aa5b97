#!/usr/bin/env bash
# Installs what is needed, builds, starts a private PostgreSQL and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh

pgdir=$(mktemp -d /tmp/kovodesk-test-pg.XXXXXX)
webdir=$(mktemp -d /tmp/kovodesk-test-web.XXXXXX)
cleanup() {
  bash "$top/scripts/web-services.sh" stop "$webdir" || true
  rm -rf "$webdir"
  bash "$top/scripts/pg-private.sh" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$(KOVO_PG_OPTS='-c fsync=off -c max_connections=200' bash scripts/pg-private.sh start "$pgdir")"
# Apache and PHP-FPM for the hosting-account tests; stopped again on exit.
eval "$(bash scripts/web-services.sh start "$webdir")"

ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)"
