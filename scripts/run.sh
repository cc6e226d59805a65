#!/usr/bin/env bash
# Sets up, builds and runs the demo: the program in its own data root with the sample
# extensions installed (Demo Home as the home page, with its native library, and the
# native-only example.hello), and the reference market server on 127.0.0.1 serving the
# sample packages as a market source. Without a display the program runs in Xvfb; a
# screenshot of its window is written once the page has painted, and the path printed.
#
#   scripts/run.sh [--fresh] [--once] [--root DIR]
#     --fresh     start from an empty data root (drops the demo's storage and settings)
#     --once      without a display: exit after the screenshot instead of running on
#     --root DIR  the demo's data root (default: $BUILD_DIR/demo/root)
# BUILD_DIR names the build directory (default: build).
#
# Ends when the window is closed, the tray's quit is chosen, or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
fresh=0
once=0
root=$build/demo/root
while [[ $# -gt 0 ]]; do
  case $1 in
    --fresh) fresh=1 ;;
    --once) once=1 ;;
    --root) root=${2:?--root needs a directory}; shift ;;
    *) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done

./scripts/setup.sh
./scripts/demo/build.sh "$build"

[[ $fresh -eq 1 ]] && rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)

# The market: the sample packages beside a market.json, served on a free loopback port.
market_dir=$(dirname "$root")/market
rm -rf "$market_dir"
mkdir -p "$market_dir"
cp "$build"/examples/demo/packages/*.opk "$market_dir/"
printf '{ "rid": "demo-market", "name": { "default": "Demo Market", "zh-CN": "演示市场" } }\n' \
  >"$market_dir/market.json"
market_out=$(mktemp)
"$build/veldra-market" --root "$market_dir" --port 0 --bind 127.0.0.1 >"$market_out" 2>"$market_dir/../market.log" &
market_pid=$!
trap 'kill "$market_pid" 2>/dev/null || true; rm -f "$market_out"' EXIT
market_url=""
for _ in $(seq 100); do
  market_url=$(sed -n 's#^veldra-market: serving \(http://[^ ]*\)/$#\1#p' "$market_out")
  [[ -n $market_url ]] && break
  kill -0 "$market_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $market_url ]]; then
  echo "run: veldra-market did not start; see $(dirname "$root")/market.log" >&2
  exit 1
fi

./scripts/demo/prepare-root.sh "$root" --build "$build" --source "$market_url"
echo "run: data root $root"
echo "run: market $market_url serving $(ls "$market_dir" | grep -c '\.opk$') package(s)"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  "$root/veldra"
  exit $?
fi

shot="$(dirname "$root")/screenshot.png"
xvfb-run -a -s "-screen 0 1920x1080x24" \
  dbus-run-session -- ./scripts/demo/headless.sh "$root/veldra" "$shot" "$once"
