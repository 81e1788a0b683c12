#!/usr/bin/env bash
# Builds and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer first, then the whole suite on the normal build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build-asan" -DTORQ_SANITIZE=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit -j "$jobs" --output-on-failure)
"$root/scripts/build.sh" "$root/build"
cd "$root/build" && ctest -j "$jobs" --output-on-failure
