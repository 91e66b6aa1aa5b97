#!/usr/bin/env bash
# Installs what is needed (GoAccess included), builds, and runs the log
# parsing benchmark; arguments go to bench_parse (--lines N, --runs N, --out FILE).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
bash scripts/build.sh
exec "$top/build/bench/bench_parse" "$@"
