#!/usr/bin/env bash
# Installs what is needed, builds, starts a private PostgreSQL and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
# playwright-core for the browser tests, as pinned in its lock file.
npm ci --prefix tests/browser --no-audit --no-fund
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

# The analytics library again under ASan/UBSan, and a bounded fuzz run.
bash scripts/test-sanitizers.sh

# Last, so that its summary closes the output. The tests labelled root or
# host run a second time as NAME.mounts, where every writable place is
# nosuid as on an installed server (tests/CMakeLists.txt).
ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)"
