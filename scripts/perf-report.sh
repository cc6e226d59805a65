#!/usr/bin/env bash
# Runs every benchmark of the project and writes docs/performance.md from their output:
# the Google Benchmark programs of bench/ (JSON reports), the host page's start-up
# benchmark (`npm run bench` in ui-host) and the window benchmarks (bench/window/run.sh).
#
#   scripts/perf-report.sh [BUILD_DIR]     (default: build)
#
# The build directory is configured with -DVELDRA_BUILD_BENCH=ON and the benchmark targets
# are built first when needed. A benchmark that fails is listed in the report as not
# measured; the others still count. The raw output is kept in BUILD_DIR/perf-report/. Takes several minutes: the machine should be otherwise
# idle for figures worth keeping.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs/performance.md

./scripts/setup.sh
./scripts/demo/build.sh "$build" >/dev/null
cmake -S . -B "$build" -DVELDRA_BUILD_BENCH=ON >/dev/null
bench_targets=$(cd bench && ls bench_*.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
cmake --build "$build" -j2 --target $bench_targets veldra veldra-test veldra-market \
  bench_bare_window bench_map_timer bench_flood bench_hello_page >/dev/null

# The raw output stays in the build directory for a closer look.
work="$build/perf-report"
rm -rf "$work"
mkdir -p "$work"

# Where and when: the figures mean little without it.
{
  printf '{"date":"%s",' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf '"commit":"%s%s",' "$(git rev-parse --short HEAD)" "$(git diff --quiet HEAD -- src bench ui-host/src tools || echo ' + local changes')"
  printf '"build_type":"%s",' "$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  printf '"cpu":"%s",' "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  printf '"cores":"%s",' "$(nproc)"
  printf '"memory":"%s GiB",' "$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)"
  printf '"load":"%s"}\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
} >"$work/machine.json"

# run <name> <command...>: output to <name>.txt; on failure the log becomes <name>.failed.
run() {
  local name=$1
  shift
  echo "perf-report: $name" >&2
  if ! "$@" >"$work/$name.txt" 2>"$work/$name.err"; then
    cat "$work/$name.txt" "$work/$name.err" >"$work/$name.failed"
    rm -f "$work/$name.json"
  fi
}

for program in $bench_targets; do
  exe="$build/bench/$program"
  if [[ ! -x $exe ]]; then
    echo "not built" >"$work/$program.failed"
    continue
  fi
  # The programs find their helpers (veldra-market) relative to their own directory.
  run "$program" "$exe" --benchmark_out="$work/$program.json" --benchmark_out_format=json
done
run ui-host bash -c 'cd ui-host && npm run bench --silent'
run window sh bench/window/run.sh "$build"

node scripts/perf-report.mjs "$work" "$out"
