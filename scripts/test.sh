#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything, runs the whole test
# suite and then every benchmark once, briefly (scripts/bench_smoke.sh).
#   QUAVERLIN_BUILD_DIR  build folder (default build)
#   QUAVERLIN_JOBS       parallel build and test jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Clones in sibling folders share one compiler cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=${QUAVERLIN_BUILD_DIR:-build}
jobs=${QUAVERLIN_JOBS:-$(nproc)}
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERLIN_WERROR=$werror
cmake --build "$build" -j "$jobs"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
# Every benchmark once, briefly: one that broke fails the run too.
bash scripts/bench_smoke.sh "$build" || status=1
exit $status
