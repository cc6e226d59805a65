#!/usr/bin/env bash
# The Windows build of the core: cross-compiles it with mingw-w64 (core only, no window
# program) into build-win/ (or $WIN_BUILD_DIR) and runs its unit suites under wine64.
# Wine's prefix lives in the build folder; the first run creates it (about half a minute).
# Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/setup.sh"
WIN_BUILD_DIR=${WIN_BUILD_DIR:-build-win}

WINE64=""
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  if [[ -n "$candidate" && -x "$candidate" ]]; then
    WINE64=$candidate
    break
  fi
done
if [[ -z "$WINE64" ]]; then
  echo "windows-tests: wine64 not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

if [[ ! -f "$WIN_BUILD_DIR/build.ninja" ]]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$WIN_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
    -DVELDRA_BUILD_SHELL=OFF -DVELDRA_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$WIN_BUILD_DIR" -j2

export WINEPREFIX="$(pwd)/$WIN_BUILD_DIR/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "windows-tests: creating the Wine prefix"
  "$WINE64" wineboot --init >/dev/null 2>&1 || true
fi
rc=0
ctest --test-dir "$WIN_BUILD_DIR" -j2 --output-on-failure --timeout 600 "$@" || rc=$?
# Wine's server outlives the programs for a few seconds; end it now that the suites are done.
"$(dirname "$WINE64")/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
exit $rc
