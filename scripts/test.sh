#!/usr/bin/env bash
# Sets up, builds and runs every test, then the hardening runs:
#   1. the normal build's test suites (ctest in build/ or $BUILD_DIR; extra arguments go to
#      this ctest);
#   2. scripts/sanitize.sh: the core suites under ASan+UBSan, the bus, hub and capability
#      host suites under TSan;
#   3. scripts/fuzz.sh 5: every fuzz target for 5 seconds over its seeds (a smoke run);
#   4. scripts/windows-tests.sh: the core cross-compiled for Windows, its suites under wine64.
# Every step runs even when an earlier one failed; the script fails if any step did, and
# prints each step's wall time. VELDRA_QUICK=1 runs the first step only (for a quick local
# check; CI always runs all four).
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
timings=()
step() {
  local name=$1
  shift
  echo "== test.sh: $name"
  local start=$SECONDS
  "$@"
  local rc=$?
  local took=$((SECONDS - start))
  timings+=("$(printf '%-22s %4dm%02ds  %s' "$name" $((took / 60)) $((took % 60)) \
    "$([[ $rc == 0 ]] && echo ok || echo "FAILED (exit $rc)")")")
  ((rc == 0)) || failed+=("$name")
  return 0
}

BUILD_DIR=${BUILD_DIR:-build}
tests() {
  BUILD_DIR="$BUILD_DIR" ./scripts/build.sh &&
    ctest --test-dir "$BUILD_DIR" -j2 --output-on-failure --timeout 900 "$@"
}

step "build + tests" tests "$@"
if [[ "${VELDRA_QUICK:-0}" == 1 ]]; then
  echo "== test.sh: VELDRA_QUICK=1: sanitizer and fuzz runs skipped"
else
  step "ASan+UBSan suites" ./scripts/sanitize.sh address
  step "TSan suites" ./scripts/sanitize.sh thread
  step "fuzz smoke (5 s each)" ./scripts/fuzz.sh 5
  step "Windows core (wine64)" ./scripts/windows-tests.sh
fi

echo
echo "== test.sh: wall time per step (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${timings[@]}"
if ((${#failed[@]} > 0)); then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
