#!/usr/bin/env bash
# Builds what the demo needs into <build dir> (default: build), and nothing else: the host
# page (when its sources are newer than ui-host/dist), the window program, veldra-cli,
# veldra-market and the sample extensions with their packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}

# The program embeds ui-host/dist at build time: bring it up to date first.
if [[ ! -f ui-host/dist/index.html ]] ||
  [[ -n $(find ui-host/src ui-host/public ui-host/index.html ui-host/vite.config.js \
    ui-host/package-lock.json -newer ui-host/dist/index.html -print -quit 2>/dev/null) ]]; then
  echo "demo: building the host page"
  (cd ui-host && npm run build --silent >/dev/null)
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
fi
cmake --build "$build" -j2 --target veldra veldra-cli veldra-market demo_packages
