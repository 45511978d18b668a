#!/usr/bin/env bash
# Builds the benchmarks optimised, without sanitizers, and runs them (all, or the named ones).
# With --callgrind [name [mode]]: inclusive instructions per call under valgrind --tool=callgrind.
# media_leg_paths (the default): the media leg's send and receive paths in the real-time
# call (KSeptRTPconn::SendPacket, the RTP input handler up to OnRTP, the SRTP calls in them);
# g729_bench [mode]: g729_encode, g729_decode, bcg729Encoder and bcg729Decoder per frame.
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
  bench="${2:-media_leg_paths}"
  case "$bench" in
    media_leg_paths)
      args=(--benchmark_filter=BM_LegCallRealTime)
      funcs='KSeptRTPconn::SendPacket\\(|srtp_protect \\[|rtp_input\\(|srtp_unprotect \\[|KSeptRTPconn::OnRTP\\(' ;;
    g729_bench)
      # One pass over the corpus each way is enough for the counts; a third argument picks
      # the mode (0: VAD off, the default; 1: Annex B, bcg729 with VAD on).
      args=(--benchmark_filter="EncodeDecode/${3:-0}\$" --benchmark_min_time=0.001)
      funcs='g729_encode \\[|g729_decode \\[|bcg729Encoder \\[|bcg729Decoder \\[' ;;
    *)
      echo "bench: --callgrind knows media_leg_paths and g729_bench" >&2
      exit 1 ;;
  esac
  cmake --build "$build" -j "$(nproc)" --target "$bench"
  out="$build/callgrind.$bench"
  timeout 600 valgrind --tool=callgrind --callgrind-out-file="$out" "$build/bench/$bench" "${args[@]}"
  callgrind_annotate --inclusive=yes --tree=caller --threshold=100 "$out" |
    awk -v funcs="$funcs" -f scripts/callgrind-per-call.awk
  exit 0
fi
cmake --build "$build" -j "$(nproc)"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in bench/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for n in "${names[@]}"; do "$build/bench/$n"; done
