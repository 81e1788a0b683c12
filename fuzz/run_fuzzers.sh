#!/usr/bin/env bash
# run_fuzzers.sh [SECONDS_EACH]: builds the fuzz targets with clang in
# build-fuzz (or $TORQ_FUZZ_BUILD_DIR) and runs each one for a bounded time
# (default 20 s) on a copy of its seed corpus, so the repository stays as it
# is. Exits non-zero when a target crashes, leaks, hangs or fails a check.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TORQ_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-20}
targets=(fuzz_handlers fuzz_string_explode fuzz_host_params fuzz_store_json)

cmake -C "$root/fuzz/fuzz_config.cmake" -S "$root" -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

passed=0
failed=0
for target in "${targets[@]}"; do
  work=$dir/fuzz-run/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$root/fuzz/corpus/$target/"* "$work/corpus/"
  if "$dir/bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
    runs=$(grep -a 'stat::number_of_executed_units' "$work/log" | awk '{print $2}')
    echo "$target: passed, ${runs:-?} inputs"
    passed=$((passed + 1))
  else
    echo "$target: FAILED; log $work/log, input in $work/artifacts/"
    grep -a -m 1 -B 2 -A 2 -E '^==[0-9]+== ERROR|^fuzz_[a-z_]+: ' "$work/log" || tail -n 30 "$work/log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
