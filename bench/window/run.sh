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
runs=${2:-9}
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
# The middle half of the numbers on standard input: "<first quartile>-<third quartile>"
# (nearest rank), the spread reported beside each median.
middle() {
  sort -n | awk '{a[NR]=$1} END {lo=int((NR-1)/4)+1; hi=NR-int((NR-1)/4); printf "%g-%g", a[lo], a[hi]}'
}
# One field of a map_timer result file, one start a line.
field() { sed "s/.* *$2=\([0-9.]*\).*/\1/" "$work/$1"; }
# Per round, the program's figure over a baseline's from the same round: one ratio a line.
paired() {
  field program "$1" > "$work/a"
  field "$2" "$1" > "$work/b"
  paste "$work/a" "$work/b" | awk '$2 > 0 {printf "%.4f\n", $1/$2}'
}

hello="$build/bench/hello"
if [ ! -f "$hello/index.html" ]; then
  echo "run.sh: $hello/index.html is missing: build the bench_hello_page target" >&2
  exit 1
fi

# Alternating starts of the program and the two baselines, so that all see the same load;
# which of the three starts first turns from round to round. Each start waits until the
# previous one's processes have all ended (map_timer). Results in $work/program, bare, hello.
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
    case $((i % 3)) in
      0) order="program bare hello" ;;
      1) order="bare hello program" ;;
      *) order="hello program bare" ;;
    esac
    for who in $order; do
      case $who in
        program) "$build/bench_map_timer" 3 "$work/veldra" >> "$work/program" ;;
        bare) "$build/bench_map_timer" 3 "$build/bench_bare_window" "$work/bare-data" >> "$work/bare" ;;
        hello) "$build/bench_map_timer" 3 "$build/bench_bare_window" "$work/hello-data" "$hello" >> "$work/hello" ;;
      esac
    done
    i=$((i + 1))
  done
  for f in program bare hello; do
    if [ "$(wc -l < "$work/$f")" -ne "$runs" ]; then
      echo "series: $f has $(wc -l < "$work/$f") of $runs results" >&2
      return 1
    fi
  done
}

# "<median> ms (<middle half>)" of one program's first paint.
paint() { printf "%s ms (middle half %s)" "$(field "$1" map_ms | median)" "$(field "$1" map_ms | middle)"; }
# "ratio <median of the paired ratios> (paired, middle half <q1-q3>, <n> starts)".
paint_ratio() {
  printf "ratio %s (paired, middle half %s, %s starts)" \
    "$(paired map_ms "$1" | median)" "$(paired map_ms "$1" | middle)" "$runs"
}
mib() { echo $(($(field "$1" "$2" | median | cut -d. -f1) / 1024)); }

for mode in on off; do
  if [ $mode = off ]; then export WEBKIT_DISABLE_COMPOSITING_MODE=1; else unset WEBKIT_DISABLE_COMPOSITING_MODE; fi
  if ! series; then
    echo "compositing $mode: window series failed" >&2
    continue
  fi
  echo "compositing $mode: first paint veldra $(paint program), bare $(paint bare), $(paint_ratio bare)"
  echo "compositing $mode: first paint veldra $(paint program), react hello $(paint hello), $(paint_ratio hello)"
  echo "compositing $mode: rss veldra $(mib program rss_kb) MiB, bare $(mib bare rss_kb) MiB, ratio $(paired rss_kb bare | median) (paired, middle half $(paired rss_kb bare | middle))"
  echo "compositing $mode: rss_split veldra ui=$(mib program ui_kb) web=$(mib program web_kb) net=$(mib program net_kb) bare ui=$(mib bare ui_kb) web=$(mib bare web_kb) net=$(mib bare net_kb) MiB"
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
VELDRA_E2E_NO_WM=1 node "$here/extensions.mjs" "$build/veldra-test" 2>&1 >"$work/extensions" | tail -20 >&2 || true
sed -n "s/^start_ms /compositing on: start_ms /p" "$work/extensions"
