#!/bin/bash
# Installs what is missing, builds every component with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs all tests (unit and end-to-end) with CTest.
# Arguments go to ctest (e.g. -R e2e.test_logging). NUVRAKV_CMAKE_ARGS adds
# CMake arguments, split at spaces (e.g. NUVRAKV_CMAKE_ARGS=-DNUVRAKV_WERROR=ON);
# BUILD_DIR is the build folder (build/test).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build/test}
read -ra extra_cmake_args <<<"${NUVRAKV_CMAKE_ARGS:-}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVRAKV_SANITIZE=ON -DNUVRAKV_BUILD_BENCH=OFF "${extra_cmake_args[@]}" >/dev/null
cmake --build "$BUILD_DIR"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
