#!/bin/sh
# Runs window tests under a private session bus and a virtual display.
#   tests/e2e/run.sh <veldra-test program> <artifacts dir> <test file>...
# VELDRA_SHIPPED_BIN may name the shipped program for the tests that concern it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
program=$1
artifacts=$2
shift 2
if [ ! -d "$here/node_modules/selenium-webdriver" ]; then
  echo "tests/e2e: run scripts/setup.sh first (npm ci)" >&2
  exit 1
fi
export VELDRA_TEST_BIN="$program" VELDRA_E2E_ARTIFACTS="$artifacts"
cd "$here"
# Without a desktop there is no accessibility bus to talk to.
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  node --test --test-concurrency=1 "$@"
