#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application and runs it headless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QUAVERLIN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target quaverlin
exec "$build/src/bin/quaverlin/quaverlin" --headless "$@"
