#!/usr/bin/env bash
# Runs every benchmark program of a build once and briefly (the shortest
# minimum time, the smallest work their settings allow), several at a time,
# so that a benchmark that broke (an error, a crash, a reference that no
# longer runs) fails the run. The figures of such a run mean nothing; each
# program's output is kept in <build>/bench-smoke/<program>.txt.
#   $1               build folder (default build)
#   QUAVERLIN_JOBS   programs at once (default 4)
set -uo pipefail
build=${1:-build}
jobs=${QUAVERLIN_JOBS:-4}
out="$build/bench-smoke"
mkdir -p "$out"
export QUAVERLIN_TERMINAL_BURST_MIB=1 QUAVERLIN_SHARE_BURST_MIB=1

run_one() {
  local program=$1 name
  name=$(basename "$program")
  local args=(--benchmark_min_time=0.001)
  case "$name" in
    # Not a Google Benchmark program: a soak over a while, here a short one.
    bench_soak) args=(--duration 20s --interval 10s) ;;
    # Its own program: one child of each kind, nothing to shorten.
    bench_memory_return) args=() ;;
  esac
  local start=$SECONDS
  if timeout 900 "$program" "${args[@]}" >"$out/$name.txt" 2>&1; then
    printf '  %-40s passed %5ds\n' "$name" $((SECONDS - start))
  else
    printf '  %-40s FAILED %5ds (see %s)\n' "$name" $((SECONDS - start)) "$out/$name.txt"
    grep -E "ERROR OCCURRED|^FAILED" "$out/$name.txt" | head -5 | sed 's/^/      /'
    return 1
  fi
}
export -f run_one
export out

mapfile -t programs < <(find "$build/bench" -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort)
if ((${#programs[@]} == 0)); then
  echo "no benchmark programs under $build/bench" >&2
  exit 1
fi
echo "==== benchmarks, once each (${#programs[@]} programs)"
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
