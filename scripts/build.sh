#!/usr/bin/env bash
# Configures and builds the project into build/ (incremental).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-build}

# The program embeds the host page's build output: build it first when it is missing or
# older than its sources.
ui=ui-host
if [[ ! -f $ui/dist/index.html ]] ||
  [[ -n $(find $ui/src $ui/public $ui/index.html $ui/vite.config.js $ui/package-lock.json \
    -newer $ui/dist/index.html -print -quit 2>/dev/null) ]]; then
  (cd $ui && npm run build --silent >/dev/null)
fi
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
fi
cmake --build "$BUILD_DIR" -j2
