#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang-19 and runs each of them, side
# by side, for the given number of seconds (default 60), starting from the
# seeds in fuzz/seeds and the corpus earlier runs kept in the build folder.
#   scripts/fuzz.sh [seconds] [target...]     targets: see `all_targets` below
#   QUAVERLIN_FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   QUAVERLIN_JOBS            parallel build jobs (default: every core)
# A crash, a leak, a timeout of one input (10 s) or a property that fails stops
# that target; its input is left in <build>/artifacts/<target>/ and the
# script fails. Keep such an input as a test case once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
all_targets=(json_reader yaml_reader record_decoder dns_message git_output recording_reader agent_sessions
             web_remote semantic_text)
all_targets+=(workspace_delta s3_answers share_frames tracker_answers forge_answers migration_readers)
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi
build=${QUAVERLIN_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${QUAVERLIN_JOBS:-$(nproc)}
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

pids=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  "$build/fuzz/fuzz_$t" "$corpus" "$(seeds_of "$t")" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $t ok ($runs inputs in ${seconds}s)"
  else
    status=1
    echo "fuzz: $t FAILED; input in $build/artifacts/$t/, log in $build/fuzz-$t.log" >&2
    grep -E 'ERROR|property failed|SUMMARY' "$build/fuzz-$t.log" | head -5 >&2 || true
  fi
done
exit $status
