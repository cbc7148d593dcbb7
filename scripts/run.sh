#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the application and runs it: the
# window when there is a display, else headless with the front end served on
# this machine (the address and, at the first run, the credentials are printed).
#   QUAVERLIN_BUILD_DIR, QUAVERLIN_JOBS as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${QUAVERLIN_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "${QUAVERLIN_JOBS:-$(nproc)}" --target quaverlin
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/src/bin/quaverlin/quaverlin" "$@"
fi
exec "$build/src/bin/quaverlin/quaverlin" --headless "$@"
