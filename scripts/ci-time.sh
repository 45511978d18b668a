#!/usr/bin/env bash
# Times ./test as CI sees it: a fresh clone of HEAD, an empty compiler cache and two cores.
#   scripts/ci-time.sh [cores]      cores defaults to "0,1" (taskset's list form)
# Prints the wall time of the whole run; the clone is removed afterwards and its log kept as
# ${TMPDIR:-/tmp}/ci-time-last.log.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-0,1}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ci-time.XXXXXX")"
trap 'rm -rf "$work"' EXIT
git clone -q "$here" "$work/src"
export CCACHE_DIR="$work/ccache"
mkdir -p "$CCACHE_DIR"
ncores=$(taskset -c "$cores" nproc)
start=$(date +%s)
set +e
( cd "$work/src" && taskset -c "$cores" ./test ) >"$work/log" 2>&1
rc=$?
set -e
end=$(date +%s)
tail -n 5 "$work/log"
# The whole log outlives the clone, for a look at what failed.
cp "$work/log" "${TMPDIR:-/tmp}/ci-time-last.log"
echo "ci-time: exit $rc, $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s on $ncores cores (cores $cores), empty ccache"
exit $rc
