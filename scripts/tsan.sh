#!/usr/bin/env bash
# Builds the native bus, command hub and capability host tests with ThreadSanitizer into
# build-tsan (or $BUILD_DIR) and runs them. Any data race or lock-order problem fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-2}
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  # -O1 -g1 as in scripts/sanitize.sh: half the compile time, reports still name the line.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRA_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVELDRA_BUILD_SHELL=OFF -DVELDRA_BUILD_BENCH=OFF -DVELDRA_TEST_BUILD=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target host_bus_test host_cmd_test caphost_test native_example_test
# halt_on_error: the first report fails the test; second_deadlock_stack: full lock-order reports.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Kernels with a large mmap randomisation break ThreadSanitizer's memory layout: run the tests
# without address-space randomisation when setarch can turn it off.
runner=()
if setarch "$(uname -m)" -R true 2>/dev/null; then runner=(setarch "$(uname -m)" -R); fi
"${runner[@]}" ctest --test-dir "$BUILD_DIR" -j"$JOBS" --output-on-failure --timeout 300 \
  -R '^(HostBus|CmdHub|CmdDispatch|CmdPage|HostApi|Reentrancy|CapHost|Utf8Error|Native|Example)'
