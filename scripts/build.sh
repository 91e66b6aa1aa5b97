#!/usr/bin/env bash
# Configures and builds into build/ (or $KOVO_BUILD_DIR), in parallel, with ccache:
# everything, or only the targets named in KOVO_BUILD_TARGETS (and what they need).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVO_BUILD_DIR:-$top/build}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kovodesk-ccache}
mkdir -p "$CCACHE_DIR"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
read -r -a targets <<<"${KOVO_BUILD_TARGETS:-}"
cmake --build "$build" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
