#!/usr/bin/env bash
# Builds and runs every test: the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer first (all but the browser, the benchmark and
# the package, which measure or build their own), then each fuzzer for a
# bounded time, then the whole suite on the normal build, the package's
# tests among it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/deps.sh"
# The login tests use a service file of their own, but a machine set up for
# the multi-user server has the shipped one.
if [ "$(id -u)" -eq 0 ]; then "$root/scripts/install-pam.sh"; fi
"$root/scripts/build.sh" "$root/build-asan" -DTORQ_SANITIZE=ON
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -LE 'browser|bench|package' -j "$jobs" --output-on-failure)
"$root/fuzz/run_fuzzers.sh" 20
"$root/scripts/build.sh" "$root/build"
cd "$root/build" && ctest -j "$jobs" --output-on-failure
