#!/bin/sh
# Window benchmarks, as ratios against a bare WebKitGTK window measured in the same run:
# exec to first paint (window mapped), RSS of UI + web + network processes after idling,
# page command round trip. Compositing on (WebKit's default) and off.
#   bench/window/run.sh <build dir> [runs]
# Needs a build with -DVELDRA_BUILD_BENCH=ON (bench_bare_window, bench_map_timer) and
# tests/e2e's npm packages.
set -eu
build=$(cd "$1" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELDRA_BENCH_INNER:-}" ]; then
  export VELDRA_BENCH_INNER=1 NO_AT_BRIDGE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/veldra" "$work/veldra"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# One measurement series: prints "<median map ms> <median rss kb>".
series() {
  : > "$work/series"
  # The first start fills caches; it is not counted.
  "$build/bench_map_timer" 1 "$@" > /dev/null
  i=0
  while [ $i -lt "$runs" ]; do
    "$build/bench_map_timer" 3 "$@" >> "$work/series"
    i=$((i + 1))
  done
  map=$(sed 's/.*map_ms=\([0-9.]*\).*/\1/' "$work/series" | median)
  rss=$(sed 's/.*rss_kb=\([0-9]*\).*/\1/' "$work/series" | median)
  echo "$map $rss"
}

for mode in on off; do
  if [ $mode = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  set -- $(series "$work/veldra")
  vm=$1 vr=$2
  set -- $(series "$build/bench_bare_window" "$work/bare-data")
  bm=$1 br=$2
  echo "compositing $mode: first paint veldra ${vm} ms, bare ${bm} ms, ratio $(echo "$vm $bm" | awk '{printf "%.2f", $1/$2}')"
  echo "compositing $mode: rss veldra $((vr / 1024)) MiB, bare $((br / 1024)) MiB, ratio $(echo "$vr $br" | awk '{printf "%.2f", $1/$2}')"
  printf "compositing %s: " $mode
  VELDRA_E2E_NO_WM=1 node "$here/rtt.mjs" "$build/veldra-test" "$build/bench_bare_window" 2000
done
