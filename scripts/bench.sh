#!/usr/bin/env bash
# Builds the benchmarks optimised, without sanitizers, and runs them (all, or the named ones).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Not build/bench: a Debug tree configured in build/ keeps its bench programs there.
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for n in "${names[@]}"; do "$build/bench/$n"; done
