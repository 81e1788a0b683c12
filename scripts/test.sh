#!/usr/bin/env bash
# Builds and runs every test: the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer first (all but the browser and the benchmark,
# which measure the normal build), then each fuzzer for a bounded time, then
# the whole suite on the normal build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build-asan" -DTORQ_SANITIZE=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -LE 'browser|bench' -j "$jobs" --output-on-failure)
"$root/fuzz/run_fuzzers.sh" 20
"$root/scripts/build.sh" "$root/build"
cd "$root/build" && ctest -j "$jobs" --output-on-failure
