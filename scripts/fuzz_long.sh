#!/usr/bin/env bash
# A long fuzzing run: every target (or the ones named) at once for the given
# number of seconds (default one hour), each on a core of its own, keeping
# the corpus in the fuzz build folder for the next run. The summary gives
# each target's executions.
#   scripts/fuzz_long.sh [seconds] [target...]
#   QUAVERLIN_FUZZ_PARALLEL   how many targets run at once (default: every
#                             core; lower it on a machine others share)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
shift || true
exec bash scripts/fuzz.sh "$seconds" "$@"
