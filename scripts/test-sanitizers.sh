#!/usr/bin/env bash
# The parts in $parts under AddressSanitizer and UndefinedBehaviorSanitizer:
# their self-contained tests (build-asan, gcc), then a bounded libFuzzer run of
# each target in $fuzzers (build-fuzz, clang). Only those parts (and
# src/common) are built here (-DKOVO_ONLY_PARTS). Any test failure, crash or
# sanitizer report fails the script. KOVO_FUZZ_SECONDS sets the fuzzing time
# of each target (60).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/kovodesk-ccache}
mkdir -p "$CCACHE_DIR"
# Paths taken relative to the checkout, so that another clone (as CI makes)
# finds what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
seconds=${KOVO_FUZZ_SECONDS:-60}
# A part joins with its name; its fuzz targets with theirs (seeds in
# fuzz/corpus/NAME, dictionary fuzz/NAME.dict, after the fuzz_ prefix).
parts="analytics;http"
fuzzers="fuzz_log fuzz_http"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The builds and the fuzzing run beside the main suite (test-all.sh): they
# take what processor time its tests leave. The sanitized tests themselves
# run at the usual priority, since some of them wait for answers in time.
low="nice -n 10"

echo "== tests of $parts under ASan and UBSan"
cmake -S "$top" -B "$top/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOVO_SANITIZE=ON -DKOVO_ONLY_PARTS="$parts" >/dev/null
$low cmake --build "$top/build-asan" --parallel "$jobs"
ctest --test-dir "$top/build-asan" --output-on-failure --timeout 900 -j "$jobs"

cmake -S "$top" -B "$top/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKOVO_SANITIZE=ON -DKOVO_FUZZ=ON -DKOVO_ONLY_PARTS="$parts" >/dev/null
# shellcheck disable=SC2086
$low cmake --build "$top/build-fuzz" --parallel "$jobs" --target $fuzzers

work=$(mktemp -d /tmp/kovodesk-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for fuzzer in $fuzzers; do
  name=${fuzzer#fuzz_}
  echo "== fuzzing $fuzzer for ${seconds} s"
  # The seed corpus stays as it is; what the run learns goes to the copy.
  rm -rf "${work:?}/$name"
  mkdir -p "$work/$name"
  cp -r "$top/fuzz/corpus/$name" "$work/$name/corpus"
  if ! $low "$top/build-fuzz/fuzz/$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
       -rss_limit_mb=2048 -dict="$top/fuzz/$name.dict" -artifact_prefix="$work/$name/" \
       -print_final_stats=1 "$work/$name/corpus" >"$work/$name/fuzz.log" 2>&1; then
    tail -n 60 "$work/$name/fuzz.log"
    for f in "$work/$name"/crash-* "$work/$name"/leak-* "$work/$name"/timeout-* "$work/$name"/oom-*; do
      [ -f "$f" ] || continue
      echo "-- failing input $(basename "$f") (base64):"
      base64 "$f"
    done
    echo "fuzzing $fuzzer found a failure" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$name/fuzz.log" || true
  echo "fuzzing $fuzzer: no failure"
done
