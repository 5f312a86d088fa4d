#!/usr/bin/env bash
# Prints the path of the nuvrakv server the benchmarks run: NUVRAKV_BINARY
# when set, else the binary of the Release build (NUVRAKV_RELEASE_BUILD,
# default build/release-bench), configured and brought up to date first.
set -euo pipefail

if [[ -n ${NUVRAKV_BINARY:-} ]]; then
  echo "$NUVRAKV_BINARY"
  exit 0
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${NUVRAKV_RELEASE_BUILD:-$repo/build/release-bench}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVRAKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target nuvrakv -j"${BUILD_JOBS:-4}" >/dev/null
echo "$build/nuvrakv"
