#!/usr/bin/env bash
# The analytics library under AddressSanitizer and UndefinedBehaviorSanitizer:
# its unit tests (build-asan, gcc), then a bounded libFuzzer run of the log
# parser and classifiers (build-fuzz, clang). Only the analytics library and
# its tests are built here. Any test failure, crash or sanitizer report fails
# the script. KOVO_FUZZ_SECONDS sets the fuzzing time (60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kovodesk-ccache}
mkdir -p "$CCACHE_DIR"
seconds=${KOVO_FUZZ_SECONDS:-60}
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== analytics tests under ASan and UBSan"
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVO_SANITIZE=ON -DKOVO_ONLY_ANALYTICS=ON >/dev/null
cmake --build "$top/build-asan" --parallel "$jobs"
ctest --test-dir "$top/build-asan" --output-on-failure --timeout 900 -j "$jobs"

echo "== fuzzing the log parser for ${seconds} s"
cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKOVO_SANITIZE=ON -DKOVO_FUZZ=ON -DKOVO_ONLY_ANALYTICS=ON >/dev/null
cmake --build "$top/build-fuzz" --parallel "$jobs" --target fuzz_log

work=$(mktemp -d /tmp/kovodesk-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The seed corpus stays as it is; what the run learns goes to the copy.
cp -r "$top/fuzz/corpus/log" "$work/corpus"
if ! "$top/build-fuzz/fuzz/fuzz_log" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
     -rss_limit_mb=2048 -dict="$top/fuzz/log.dict" -artifact_prefix="$work/" \
     -print_final_stats=1 "$work/corpus" >"$work/fuzz.log" 2>&1; then
  tail -n 60 "$work/fuzz.log"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -f "$f" ] || continue
    echo "-- failing input $(basename "$f") (base64):"
    base64 "$f"
  done
  echo "fuzzing found a failure" >&2
  exit 1
fi
grep -E '^stat::number_of_executed_units|^Done' "$work/fuzz.log" || true
echo "fuzzing: no failure"
