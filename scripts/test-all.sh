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

# The analytics library again under ASan/UBSan, and a bounded fuzz run:
# mostly compiling, so it runs beside the suite, whose tests mostly wait.
# Its output is shown once it is done.
sanitizer_log=$(mktemp /tmp/kovodesk-sanitizers.XXXXXX)
bash scripts/test-sanitizers.sh >"$sanitizer_log" 2>&1 &
sanitizers=$!

# The tests labelled root or host run a second time as NAME.mounts, where
# every writable place is nosuid as on an installed server
# (tests/CMakeLists.txt). At least 4 at once: on two cores too, most of the
# time is spent waiting on servers and time-outs.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
suite_log=$(mktemp /tmp/kovodesk-suite.XXXXXX)
suite=0
ctest --test-dir build --output-on-failure --timeout 900 -j "$jobs" 2>&1 | tee "$suite_log" || suite=$?

sanitized=0
wait "$sanitizers" || sanitized=$?
echo "== ASan/UBSan tests and fuzzing (scripts/test-sanitizers.sh)"
cat "$sanitizer_log"
rm -f "$sanitizer_log"
# The suite's summary again, so that it closes the output.
echo "== the suite's summary"
sed -n '/% tests passed, /,$p' "$suite_log"
rm -f "$suite_log"
if [ "$sanitized" -ne 0 ]; then
  echo "ASan/UBSan tests or fuzzing failed (exit $sanitized)" >&2
  exit "$sanitized"
fi
exit "$suite"
