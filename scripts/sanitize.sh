#!/usr/bin/env bash
# The core test suites once more under sanitizers:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer: every unit and integration suite (the
#      GoogleTest programs; no window, no page tests) built into build-asan (or
#      $ASAN_BUILD_DIR) without the window program and the benchmarks.
#   2. ThreadSanitizer: the bus, command hub and capability host suites, through
#      scripts/tsan.sh, in build-tsan (or $TSAN_BUILD_DIR).
# Any sanitizer report fails the test that produced it, and so the run.
#   scripts/sanitize.sh            both
#   scripts/sanitize.sh address    only the first
#   scripts/sanitize.sh thread     only the second
set -euo pipefail
cd "$(dirname "$0")/.."
WHICH=${1:-all}
JOBS=${JOBS:-2}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}

run_address() {
  if [[ ! -f "$ASAN_BUILD_DIR/build.ninja" ]]; then
    # -O1 -g1 (line tables only): sanitizer reports keep file and line, and a test file
    # compiles in half the time of -O2 -g (measured: 95 s against 198 s for registry_test).
    cmake -S . -B "$ASAN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      -DVELDRA_SANITIZE=address -DVELDRA_BUILD_SHELL=OFF -DVELDRA_BUILD_BENCH=OFF \
      -DVELDRA_TEST_BUILD=OFF >/dev/null
  fi
  # The suites and what they load (veldra-cli, the market server, the sample and the
  # fixtures); not the rest of the default target (the demo packages, the tools' other
  # programs), which no suite runs.
  cmake --build "$ASAN_BUILD_DIR" -j"$JOBS" --target unit_suites
  # detect_leaks: a leak fails the test too; slow unwinding gives leak reports whole stacks.
  export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
  export LSAN_OPTIONS="fast_unwind_on_malloc=0 ${LSAN_OPTIONS:-}"
  # Label "unit" is every GoogleTest program (unit and integration folders alike); the
  # script-driven and page suites carry other labels and stay out, and so do the unit-labelled
  # checks that run none of our code (the public header compiled as C, the layer-order
  # script): the first step of the test command has run them already.
  ctest --test-dir "$ASAN_BUILD_DIR" -j"$JOBS" -L '^unit$' -E '^(quarn_header_|layer_check_cases$)' \
    --output-on-failure --timeout 900
}

run_thread() {
  BUILD_DIR="$TSAN_BUILD_DIR" JOBS="$JOBS" ./scripts/tsan.sh
}

case "$WHICH" in
  all) run_address; run_thread ;;
  address) run_address ;;
  thread) run_thread ;;
  *) echo "usage: scripts/sanitize.sh [all|address|thread]" >&2; exit 2 ;;
esac
