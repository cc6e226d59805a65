#!/bin/sh
# Window benchmarks, as ratios against a bare WebKitGTK window measured in the same run:
# exec to first paint (window mapped; also against the same bare window loading a React
# "hello" page, <build>/bench/hello), RSS of UI + web + network processes after idling,
# page command round trip; and the longest main-loop stall while the program downloads or
# waits on a dead source (stall.mjs); native-to-page events (events.mjs). Compositing on
# (WebKit's default) and off. Then, compositing on, the start with 0 to 200 page
# extensions (extensions.mjs).
#   bench/window/run.sh <build dir> [runs]
# Needs a build with -DVELDRA_BUILD_BENCH=ON (bench_bare_window, bench_map_timer,
# bench_hello_page) and
# tests/e2e's npm packages.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELDRA_BENCH_INNER:-}" ]; then
  export VELDRA_BENCH_INNER=1 NO_AT_BRIDGE=1
  # -noreset: Xvfb otherwise resets whenever its last client leaves, and a window program
  # started during the reset cannot connect ("no display").
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/veldra" "$work/veldra"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

hello="$build/bench/hello"
if [ ! -f "$hello/index.html" ]; then
  echo "run.sh: $hello/index.html is missing: build the bench_hello_page target" >&2
  exit 1
fi

# Alternating starts of the program and the two baselines, so that all see the same
# load. Prints "<map ms> <rss kb> <ui kb> <web kb> <network kb>" for the program, then the
# same for the bare window and for the React "hello" window (medians).
series() {
  : > "$work/program"
  : > "$work/bare"
  : > "$work/hello"
  # The first starts fill caches; they are not counted.
  "$build/bench_map_timer" 1 "$work/veldra" > /dev/null
  "$build/bench_map_timer" 1 "$build/bench_bare_window" "$work/bare-data" > /dev/null
  "$build/bench_map_timer" 1 "$build/bench_bare_window" "$work/hello-data" "$hello" > /dev/null
  i=0
  while [ $i -lt "$runs" ]; do
    "$build/bench_map_timer" 3 "$work/veldra" >> "$work/program"
    "$build/bench_map_timer" 3 "$build/bench_bare_window" "$work/bare-data" >> "$work/bare"
    "$build/bench_map_timer" 3 "$build/bench_bare_window" "$work/hello-data" "$hello" >> "$work/hello"
    i=$((i + 1))
  done
  for f in program bare hello; do
    for key in map_ms rss_kb ui_kb web_kb net_kb; do
      printf "%s " "$(sed "s/.* *$key=\([0-9.]*\).*/\1/" "$work/$f" | median)"
    done
  done
  echo
}

for mode in on off; do
  if [ $mode = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  # shellcheck disable=SC2046
  set -- $(series)
  if [ $# -ne 15 ]; then
    echo "compositing $mode: window series failed" >&2
    continue
  fi
  vm=$1 vr=$2 bm=$6 br=$7 hm=${11}
  echo "compositing $mode: first paint veldra ${vm} ms, bare ${bm} ms, ratio $(echo "$vm $bm" | awk '{printf "%.3f", $1/$2}')"
  echo "compositing $mode: first paint veldra ${vm} ms, react hello ${hm} ms, ratio $(echo "$vm $hm" | awk '{printf "%.3f", $1/$2}')"
  echo "compositing $mode: rss veldra $((vr / 1024)) MiB, bare $((br / 1024)) MiB, ratio $(echo "$vr $br" | awk '{printf "%.2f", $1/$2}')"
  echo "compositing $mode: rss_split veldra ui=$(($3 / 1024)) web=$(($4 / 1024)) net=$(($5 / 1024)) bare ui=$(($8 / 1024)) web=$(($9 / 1024)) net=$((${10} / 1024)) MiB"
  printf "compositing %s: " $mode
  VELDRA_E2E_NO_WM=1 node "$here/rtt.mjs" "$build/veldra-test" "$build/bench_bare_window" 2000 \
    2>/dev/null | grep rtt_ms
  # The stall watch prints its own error when a call did not end as planned.
  VELDRA_E2E_NO_WM=1 node "$here/stall.mjs" "$build/veldra-test" 2>&1 >"$work/stall" | tail -3 >&2 || true
  sed -n "s/^stall_ms /compositing $mode: stall_ms /p" "$work/stall"
  VELDRA_E2E_NO_WM=1 node "$here/events.mjs" "$build/veldra-test" "$build/bench/flood/bench.flood" \
    2>&1 >"$work/events" | tail -3 >&2 || true
  sed -n "s/^events /compositing $mode: events /p" "$work/events"
done
unset WEBKIT_DISABLE_COMPOSITING_MODE
VELDRA_E2E_NO_WM=1 node "$here/extensions.mjs" "$build/veldra-test" 2>&1 >"$work/extensions" | tail -3 >&2 || true
sed -n "s/^start_ms /compositing on: start_ms /p" "$work/extensions"
