#!/usr/bin/env bash
# Keeps docs/reliability.md true: every test its table names (the `ctest: <name>` cells)
# must be a test registered in the given build directory, every `fuzz: <name>` a declared
# fuzz target. Run by ctest as
# reliability_doc_check; by hand: scripts/check-reliability.sh build
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:?usage: check-reliability.sh BUILD_DIR}
doc="$repo/docs/reliability.md"

registered=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort -u)
# Test names as ctest lists them: "Suite.Case" or a plain test name.
named=$(grep -oE 'ctest: [A-Za-z0-9_./-]+' "$doc" | cut -d' ' -f2 | sort -u)
if [[ -z "$named" ]]; then
  echo "check-reliability: $doc names no test" >&2
  exit 1
fi
missing=0
while read -r name; do
  if ! grep -qxF -- "$name" <<<"$registered"; then
    echo "check-reliability: $doc names \`$name\`, which is not a test in $build" >&2
    missing=1
  fi
done <<<"$named"
# Fuzz targets (`fuzz: <name>` cells) must be declared under tests/fuzz.
declared=$(cat "$repo"/tests/fuzz/*/CMakeLists.txt | grep -o 'veldra_add_fuzzer([A-Za-z0-9_]*' |
  cut -d'(' -f2 | sort -u)
fuzzers=$(grep -oE 'fuzz: [A-Za-z0-9_]+' "$doc" | cut -d' ' -f2 | sort -u)
while read -r name; do
  [[ -z "$name" ]] && continue
  if ! grep -qxF -- "$name" <<<"$declared"; then
    echo "check-reliability: $doc names fuzz target \`$name\`, which tests/fuzz does not declare" >&2
    missing=1
  fi
done <<<"$fuzzers"
if ((missing)); then exit 1; fi
echo "check-reliability: all $(wc -l <<<"$named") named tests and $(wc -l <<<"$fuzzers") fuzz targets exist"
