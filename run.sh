#!/bin/bash
# Installs what is missing, builds the Release server and starts it.
# Arguments go to the server, e.g. ./run.sh --encryption-key KEY --admin-secret SECRET
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target nuvrakv
exec build/release/nuvrakv "$@"
