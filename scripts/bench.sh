#!/usr/bin/env bash
# Builds the benchmarks optimised, without sanitizers, and runs them (all, or the named ones).
# With --callgrind: instructions per packet of the media leg's send and receive paths, the
# real-time call of media_leg_paths under valgrind --tool=callgrind (inclusive instructions
# of KSeptRTPconn::SendPacket, of the RTP input handler up to OnRTP, and the SRTP calls in
# them, each divided by its number of calls).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Not build/bench: a Debug tree configured in build/ keeps its bench programs there.
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF >/dev/null
if [ "${1:-}" = "--callgrind" ]; then
  if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
    echo "bench: valgrind (callgrind) is not installed; scripts/install-deps.sh brings it" >&2
    exit 1
  fi
  cmake --build "$build" -j "$(nproc)" --target media_leg_paths
  out="$build/callgrind.media_leg_paths"
  timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/media_leg_paths" \
    --benchmark_filter=BM_LegCallRealTime
  callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out" | awk -f scripts/callgrind-per-call.awk
  exit 0
fi
cmake --build "$build" -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for n in "${names[@]}"; do "$build/bench/$n"; done
