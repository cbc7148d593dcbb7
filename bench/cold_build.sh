#!/usr/bin/env bash
# A cold build of the README's two commands, timed. First what scripts/run.sh
# builds (configure, then the target quaverlin), then the rest of what
# scripts/test.sh builds (everything), in a fresh build folder with the
# compiler cache off. Prints for each the wall-clock time and the CPU time
# (user + system of every compiler and linker), and the wall-clock time
# against its goal on 16 cores: 5 minutes for the program, 12 for the tests.
# The test command's time is the sum of both steps: a cold scripts/test.sh
# builds the same tree in one go, so it takes at most that long.
#
#   bench/cold_build.sh [jobs]        jobs: parallel build jobs (default: every core)
#   QUAVERLIN_COLD_BUILD_DIR          the build folder (default build-cold), removed
#                                     before and, unless QUAVERLIN_COLD_BUILD_KEEP=1, after
#   QUAVERLIN_COLD_BUILD_ARGS         further configure arguments, e.g.
#                                     "-DQUAVERLIN_PCH=OFF -DQUAVERLIN_MOLD=OFF
#                                     -DQUAVERLIN_FULL_DEBUG_INFO=ON" for the build
#                                     without this tree's build-time measures
#
# On a shared machine pass fewer jobs than cores: the CPU time stays
# comparable, the wall-clock time then says how long those jobs took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
build=${QUAVERLIN_COLD_BUILD_DIR:-build-cold}
export CCACHE_DISABLE=1
rm -rf "$build"
if [ "${QUAVERLIN_COLD_BUILD_KEEP:-}" != 1 ]; then trap 'rm -rf "$build"' EXIT; fi

# Runs the command; prints "<wall seconds> <cpu seconds>" of it and its children.
timed() {
  local out
  out=$(mktemp)
  /usr/bin/time -f "%e %U %S" -o "$out" "$@" > "$build.log" 2>&1 || {
    tail -n 30 "$build.log" >&2
    rm -f "$out"
    return 1
  }
  awk '{ printf "%.1f %.1f\n", $1, $2 + $3 }' "$out"
  rm -f "$out"
}

# shellcheck disable=SC2086
configured=$(timed cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${QUAVERLIN_COLD_BUILD_ARGS:-})
program=$(timed cmake --build "$build" -j "$jobs" --target quaverlin)
rest=$(timed cmake --build "$build" -j "$jobs")
read -r configure_wall configure_cpu <<< "$configured"
read -r program_wall program_cpu <<< "$program"
read -r rest_wall rest_cpu <<< "$rest"
rm -f "$build.log"

awk -v jobs="$jobs" -v cores="$(nproc)" -v cw="$configure_wall" -v cc="$configure_cpu" \
    -v pw="$program_wall" -v pc="$program_cpu" -v rw="$rest_wall" -v rc="$rest_cpu" 'BEGIN {
  run_wall = cw + pw; run_cpu = cc + pc
  test_wall = run_wall + rw; test_cpu = run_cpu + rc
  printf "cold build with %d jobs on %d cores, compiler cache off\n", jobs, cores
  printf "%-34s %9s %9s %12s\n", "", "wall (s)", "CPU (s)", "wall / goal"
  printf "%-34s %9.1f %9.1f %12.2f\n", "run command (configure, quaverlin)", run_wall, run_cpu, run_wall / 300
  printf "%-34s %9.1f %9.1f %12.2f\n", "test command (everything)", test_wall, test_cpu, test_wall / 720
  printf "goals: 300 s and 720 s of wall-clock time on 16 cores; CPU time %.2f h in all\n", test_cpu / 3600
}'
