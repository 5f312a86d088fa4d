#!/bin/sh
# ThreadSanitizer run of the lorpex parallel index build.
#
# Configures a ThreadSanitizer build tree (-DNUVRAKV_TSAN=ON) in build/lorpex-tsan, builds the
# lorpex test executable and runs the tests that drive the build pool: whole builds (insertion,
# repair and relinking stages on many threads), concurrent link updates, the parallel for-each
# and an index's racing writes and builds. The reachability rounds over thousands of
# 128-dimension items are left out (minutes under ThreadSanitizer). The thread count is forced
# above one so that the stages really run concurrently on any machine.
#
# Usage: scripts/tsan-lorpex.sh [extra gtest filter, default: the build tests]
# Exit status: 0 when every test passed and ThreadSanitizer reported nothing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/lorpex-tsan"
filter=${1:-'IndexBuild*:LinkUpdate*:BuildPool*:Repair*:ParallelInsert*:Connectivity*:VectorIndexTest*-IndexBuild.EveryLiveItem*'}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVRAKV_TSAN=ON \
  -DNUVRAKV_SANITIZE=OFF -DNUVRAKV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target lorpex_tests -j4

# halt_on_error makes a report fail the run instead of scrolling past.
LORPEX_BUILD_THREADS=${LORPEX_BUILD_THREADS:-8} \
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$build/lorpex/lorpex_tests" --gtest_filter="$filter"
