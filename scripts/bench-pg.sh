#!/usr/bin/env bash
# Installs what is needed, builds, starts a throw-away private PostgreSQL
# cluster (default settings) and runs one benchmark program of build/bench
# on it: bench-pg.sh PROGRAM [arguments for it].
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
program=$1
shift
bash scripts/install-deps.sh
bash scripts/build.sh

pgdir=$(mktemp -d /tmp/kovodesk-bench-pg.XXXXXX)
cleanup() {
  bash "$top/scripts/pg-private.sh" stop "$pgdir" || true
  rm -rf "$pgdir"
}
trap cleanup EXIT
eval "$(bash scripts/pg-private.sh start "$pgdir")"
"$top/build/bench/$program" "$@"
