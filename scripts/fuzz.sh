#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan and UBSan) and runs one or all of them
# for the given seconds each (default 60), in parallel, each from a copy of its kept
# corpus; what a run finds (crash-*, leak-*, timeout-*) stays in build/fuzz-run/<target>.
# Usage: scripts/fuzz.sh [target] [seconds]    (targets: testsupport/fuzz/targets.cmake)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
target="${1:-all}"
seconds="${2:-60}"
build=build/fuzz
cmake -S testsupport/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DSP_ROOT="$PWD" >/dev/null
cmake --build "$build" -j "$(nproc)"
rows=$(sed -n 's/^ *"\([^"]*\)".*/\1/p' testsupport/fuzz/targets.cmake)
pids=()
for row in $rows; do
  IFS='|' read -r _ program _ corpus _ max_len <<<"$row"
  if [ "$target" != all ] && [ "$target" != "$program" ]; then continue; fi
  work="build/fuzz-run/$program"
  mkdir -p "$work/corpus"
  cp -n "$corpus"/* "$work/corpus/" 2>/dev/null || true
  (cd "$work" && "../../../$build/$program" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 -close_fd_mask=3 \
     corpus >log.txt 2>&1; echo "$program: exit $? ($(grep -o 'stat::average_exec_per_sec: *[0-9]*' log.txt | grep -o '[0-9]*$') exec/s)") &
  pids+=($!)
done
[ ${#pids[@]} -gt 0 ] || { echo "no fuzz target named $target" >&2; exit 1; }
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
