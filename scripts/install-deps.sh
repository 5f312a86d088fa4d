#!/bin/bash
# Installs, with apt-get, the Debian packages that building, running and testing need.
# Only what is missing is installed, so a second run is quick and needs no network.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libasio-dev libcli11-dev libspdlog-dev libfmt-dev libicu-dev
  libxxhash-dev libsodium-dev nlohmann-json3-dev liblmdb-dev
  libtbb-dev libroaring-dev libgtest-dev libgmock-dev
  redis-tools python3-redis python3-cryptography redis-server libhnswlib-dev
  clang-19 libclang-rt-19-dev
)
# The ioredis suite needs Node.js and npm. Debian's are taken only where the
# machine has none: its npm package conflicts with other builds of Node.js.
command -v npm >/dev/null || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# ioredis for the client suite, as tests/clients/node/package-lock.json pins
# it, with the machine's Node.js and npm; again only when the lock changed.
NODE_SUITE="$(cd "$(dirname "$0")/.." && pwd)/tests/clients/node"
if [[ ! "$NODE_SUITE/node_modules/.package-lock.json" -nt "$NODE_SUITE/package-lock.json" ]]; then
  if command -v npm >/dev/null; then
    (cd "$NODE_SUITE" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed in $NODE_SUITE: the ioredis client test will fail" >&2
  else
    echo "npm not found: the ioredis client test will fail" >&2
  fi
fi
