#!/usr/bin/env bash
# Runs the program on the current (virtual) display, writes a screenshot of its window
# once the page has painted and shown it, prints the file's path, and then waits for the
# program (or ends it at once with "1" as third argument). Called by scripts/run.sh
# inside xvfb-run and dbus-run-session.
#
#   headless.sh <program> <screenshot.png> [0|1]
set -euo pipefail
program=$1
shot=$2
once=${3:-0}

"$program" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' INT TERM

# The page shows the window after its first paint: wait until the window is viewable.
window=""
for _ in $(seq 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "run: the program ended before showing its window; see its log under $(dirname "$program")/logs" >&2
    exit 1
  fi
  info=$(xwininfo -name Veldra 2>/dev/null || true)
  if grep -q 'Map State: IsViewable' <<<"$info"; then
    window=$(awk '/Window id:/ {print $4; exit}' <<<"$info")
    break
  fi
  sleep 0.2
done
if [[ -z $window ]]; then
  echo "run: no window after 60 s" >&2
  kill "$pid"
  exit 1
fi
# The home page asks its native library and storage after it is shown: give the answers
# a moment to arrive before the picture is taken.
sleep 2
import -window "$window" "$shot"
echo "run: screenshot of the window: $shot"

if [[ $once == 1 ]]; then
  kill -TERM "$pid"
  wait "$pid" || true
  exit 0
fi
echo "run: running without a display; Ctrl-C ends it"
wait "$pid"
