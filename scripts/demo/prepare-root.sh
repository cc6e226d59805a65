#!/usr/bin/env bash
# Lays out a data root for the demo or a test: a copy of the program and of veldra-cli in
# <dir> (the program keeps everything beside its executable), sample packages installed
# through the program's own installer, a home extension and, optionally, a market source.
#
#   scripts/demo/prepare-root.sh <dir> [options]
#     --build DIR        build directory holding the programs and examples/demo/packages
#                        (default: build)
#     --program NAME     the window program to copy: veldra (default) or veldra-test
#     --extensions LIST  eids to install from the sample packages, blank-separated
#                        (default: "demo.home example.hello"; "" installs none)
#     --home EID         the home extension (default: demo.home when it is installed)
#     --source URL       add this market source (its server must answer /meta now)
#
# Data already in <dir> (storage, settings, logs) is kept: running it again updates the
# programs and reinstalls the listed packages. Needs the build's `demo_packages` target.
set -euo pipefail

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[[ $# -ge 1 ]] || usage
root=$1
shift
build=build
program=veldra
extensions="demo.home example.hello"
home=""
home_given=0
source_url=""
while [[ $# -gt 0 ]]; do
  [[ $# -ge 2 ]] || usage
  case $1 in
    --build) build=$2 ;;
    --program) program=$2 ;;
    --extensions) extensions=$2 ;;
    --home) home=$2; home_given=1 ;;
    --source) source_url=$2 ;;
    *) usage ;;
  esac
  shift 2
done

packages="$build/examples/demo/packages"
for f in "$build/$program" "$build/veldra-cli"; do
  [[ -x $f ]] || { echo "prepare-root: $f is missing; build it first" >&2; exit 1; }
done

# Runs a veldra-cli step, showing its output only when it fails.
quietly() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "prepare-root: failed: ${*##*/}" >&2
    exit 1
  fi
  rm -f "$log"
}

mkdir -p "$root"
# --remove-destination: a copy of the program may still be running from the old file.
cp --remove-destination "$build/$program" "$build/veldra-cli" "$root/"
cli="$root/veldra-cli"

for eid in $extensions; do
  shopt -s nullglob
  found=("$packages/$eid"-*.opk)
  shopt -u nullglob
  if [[ ${#found[@]} -ne 1 ]]; then
    echo "prepare-root: no single package for $eid in $packages (build the demo_packages target)" >&2
    exit 1
  fi
  quietly "$cli" install "${found[0]}"
done
quietly "$cli" apply-pending

if [[ $home_given -eq 0 && " $extensions " == *" demo.home "* ]]; then home=demo.home; fi
if [[ -n $home ]]; then quietly "$cli" home "$home"; fi
if [[ -n $source_url ]]; then quietly "$cli" sources add "$source_url"; fi
