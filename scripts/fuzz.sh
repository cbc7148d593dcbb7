#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang-19 and runs each of them for
# the given number of seconds (default 60), side by side, starting from the
# seeds in fuzz/seeds and the corpus earlier runs kept in the build folder.
#   scripts/fuzz.sh [seconds] [target...]     targets: see `all_targets` below
#   QUAVERLIN_FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   QUAVERLIN_JOBS            parallel build jobs (default: every core)
#   QUAVERLIN_FUZZ_PARALLEL   how many targets run at once (default: every
#                             core); the others wait for a free place
#   QUAVERLIN_FUZZ_BUDGET     seconds the whole run should take, the build
#                             included (default: none); the targets share what
#                             the build leaves, each getting at most [seconds]
#                             and at least QUAVERLIN_FUZZ_MIN_SECONDS (default
#                             30): a build slowed by a cold compiler cache
#                             makes the run longer, never a failure
# A crash, a leak, a timeout of one input (10 s) or a property that fails stops
# that target; its input is left in <build>/artifacts/<target>/ and the
# script fails. Keep such an input as a test case once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
seconds=${1:-60}
shift || true
targets=("$@")
all_targets=(json_reader yaml_reader record_decoder dns_message git_output recording_reader agent_sessions
             web_remote semantic_text proxy_handshake tls_server_name mcp_endpoint)
all_targets+=(workspace_delta s3_answers share_frames tracker_answers forge_answers migration_readers)
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi
build=${QUAVERLIN_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${QUAVERLIN_JOBS:-$(nproc)}
parallel=${QUAVERLIN_FUZZ_PARALLEL:-$(nproc)}
budget=${QUAVERLIN_FUZZ_BUDGET:-}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

if ! command -v clang++-19 >/dev/null; then
  echo "fuzz: clang++-19 is missing (scripts/deps/apt-fuzz.txt; run scripts/install-deps.sh)" >&2
  exit 1
fi
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVERLIN_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

# A target reads the seeds of its own folder; the JSON and YAML readers share theirs.
seeds_of() {
  case "$1" in
    yaml_reader) echo fuzz/seeds/yaml ;;
    json_reader | record_decoder) echo fuzz/seeds/json ;;
    *) echo "fuzz/seeds/$1" ;;
  esac
}
# Reports name functions and lines when a symbolizer is at hand.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v "$symbolizer" >/dev/null; then
    ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    export ASAN_SYMBOLIZER_PATH
  fi
done

# Within a budget, the targets share what the build left of it, in as many
# rounds as the places allow, less a margin for loading seeds and stopping.
if [ -n "$budget" ]; then
  least=${QUAVERLIN_FUZZ_MIN_SECONDS:-30}
  rounds=$(((${#targets[@]} + parallel - 1) / parallel))
  share=$(((budget - (SECONDS - start)) / rounds - 20))
  if ((share < seconds)); then seconds=$share; fi
  if ((seconds < least)); then
    echo "fuzz: the build took $((SECONDS - start))s of the ${budget}s budget; each target still fuzzes ${least}s"
    seconds=$least
  fi
fi

# Each target may overrun its time by the seeds' first run; one that goes on
# far past it is stopped and counts as failed.
run_target() {
  local t=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  timeout -s INT $((seconds + 120)) "$build/fuzz/fuzz_$t" "$corpus" "$(seeds_of "$t")" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$build/fuzz-$t.log" 2>&1
}

report() {
  local t=$1 status=$2
  if ((status == 0)); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $t ok ($runs inputs in ${seconds}s)"
  else
    echo "fuzz: $t FAILED; input in $build/artifacts/$t/, log in $build/fuzz-$t.log" >&2
    grep -E 'ERROR|property failed|SUMMARY' "$build/fuzz-$t.log" | head -5 >&2 || true
  fi
}

declare -A running=()
failed=0
wait_one() {
  local done_pid status=0
  wait -n -p done_pid "${!running[@]}" || status=$?
  report "${running[$done_pid]}" "$status"
  ((status == 0)) || failed=1
  unset "running[$done_pid]"
}
for t in "${targets[@]}"; do
  while ((${#running[@]} >= parallel)); do wait_one; done
  run_target "$t" &
  running[$!]=$t
done
while ((${#running[@]} > 0)); do wait_one; done
exit $failed
