#!/usr/bin/env bash
# Configures and builds into build/ (or $KOVO_BUILD_DIR), in parallel, with ccache:
# everything, or only the targets named in KOVO_BUILD_TARGETS (and what they need).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVO_BUILD_DIR:-$top/build}
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kovodesk-ccache}
mkdir -p "$CCACHE_DIR"
# Paths taken relative to the checkout, so that another clone (as CI makes)
# finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
read -r -a targets <<<"${KOVO_BUILD_TARGETS:-}"
cmake --build "$build" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
