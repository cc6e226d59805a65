#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan+UBSan) into build-fuzz (or $FUZZ_BUILD_DIR) and
# runs each one for a bounded time over its committed seeds.
#
#   scripts/fuzz.sh            5 seconds per target (the CI smoke run)
#   scripts/fuzz.sh 300        a campaign: 5 minutes per target
#   scripts/fuzz.sh 60 fuzz_sources_url     only the named targets
#
# New interesting inputs go to the build tree (<target>-found), never to the committed seeds.
# A crash leaves its input in build-fuzz/artifacts/ and fails the run; turn it into a
# regression test before fixing it. Prints the executions each target made.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-5}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
CXX_FUZZ=${CXX_FUZZ:-clang++-19}
CC_FUZZ=${CC_FUZZ:-clang-19}

if ! [[ "$SECONDS_EACH" =~ ^[0-9]+$ ]] || ((SECONDS_EACH == 0)); then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

# Every target, with the folder that holds its seeds, as declared by veldra_add_fuzzer.
declare -A dir_of=()
for list in tests/fuzz/*/CMakeLists.txt; do
  d=$(dirname "$list")
  for name in $(grep -o 'veldra_add_fuzzer([A-Za-z0-9_]*' "$list" | cut -d'(' -f2); do
    dir_of[$name]=$d
  done
done
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(printf '%s\n' "${!dir_of[@]}" | sort)
fi
for t in "${targets[@]}"; do
  [[ -n "${dir_of[$t]:-}" ]] || { echo "fuzz.sh: no fuzz target named $t" >&2; exit 2; }
done

if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRA_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_C_COMPILER="$CC_FUZZ" -DVELDRA_BUILD_SHELL=OFF \
    -DVELDRA_BUILD_BENCH=OFF -DVELDRA_TEST_BUILD=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target "${targets[@]}"

artifacts="$BUILD_DIR/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
failed=()
summary=()
for t in "${targets[@]}"; do
  d=${dir_of[$t]}
  bin="$BUILD_DIR/$d/$t"
  found="$BUILD_DIR/$d/$t-found"
  mkdir -p "$found"
  # One log per target and duration: a later smoke run must not overwrite a campaign's log.
  logf="$BUILD_DIR/$t-${SECONDS_EACH}s.log"
  echo "== $t: ${SECONDS_EACH}s"
  set +e
  # -timeout: one input taking this long counts as a hang (generous: the machine is shared).
  "$bin" -max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$found" "$d/corpus" >"$logf" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logf" | grep -o '[0-9]*$' || true)
  corpus=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' "$logf" | tail -1 | cut -d' ' -f2 || true)
  if ((rc == 0)); then
    result=ok
  else
    result="FAILED (exit $rc, log $logf)"
    failed+=("$t")
    grep -E 'ERROR:|SUMMARY:|Test unit written' "$logf" | head -5 || true
  fi
  summary+=("$(printf '%-28s %8ss %12s execs  corpus %-10s %s' "$t" "$SECONDS_EACH" \
    "${execs:-?}" "${corpus:-?}" "$result")")
done

echo
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzz.sh: crashes or hangs in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
