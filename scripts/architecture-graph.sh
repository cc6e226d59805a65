#!/usr/bin/env bash
# Draws docs/images/modules.svg from the build's own target graph (cmake --graphviz): the
# module libraries, the programs, and what each links. Needs graphviz's `dot`.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/images/modules.svg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Only our own libraries and programs: no tests, benchmarks, samples or system libraries.
cat >"$work/CMakeGraphVizOptions.cmake" <<'OPTS'
set(GRAPHVIZ_GRAPH_NAME "veldra")
set(GRAPHVIZ_EXTERNAL_LIBS OFF)
set(GRAPHVIZ_GENERATE_PER_TARGET OFF)
set(GRAPHVIZ_GENERATE_DEPENDERS OFF)
set(GRAPHVIZ_IGNORE_TARGETS "^example_" "^demo_" "^embed_assets$" "^veldra_main$" "^veldra-test$"
    "^veldra_market_catalog$" "^veldra-market$" "^layer_check$")
OPTS
cmake -S . -B "$work" -G Ninja -DVELDRA_BUILD_TESTS=OFF -DVELDRA_BUILD_BENCH=OFF \
  --graphviz="$work/modules.dot" >/dev/null
dot -Tsvg -Grankdir=BT "$work/modules.dot" -o "$out"
echo "wrote $out"
