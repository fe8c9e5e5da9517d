#!/usr/bin/env bash
# Builds Quelmark (release) and starts the desktop program. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${QK_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
if [ -x "$BUILD/qk-ui/quelmark" ]; then
  exec "$BUILD/qk-ui/quelmark" "$@"
fi
echo "run: the libraries are built; the desktop program (qk-ui) is not part of this build yet."
