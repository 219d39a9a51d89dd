#!/bin/sh
# The relay's watcher's CPU share with 100 live events (every other one set):
# two relays run side by side for the same seconds, one with a --feedback
# target (it looks every 20 ms), one without (the baseline, same run: it
# watches nothing while nobody subscribes). Linux only (/proc).
#
#   bench/feedback_cpu.sh [build-dir] [seconds]
set -eu

build=${1:-build/release}
seconds=${2:-10}
for p in farcuerelay feedback_bench; do
  if [ ! -x "$build/bin/$p" ]; then
    echo "missing $build/bin/$p: build the release preset first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT INT TERM
mkfifo "$work/hold"
"$build/bin/feedback_bench" hold 100 <"$work/hold" >"$work/held" &
pids="$pids $!"
exec 3>"$work/hold" # held until this script ends
i=0
until grep -qs holding "$work/held"; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "the events were not held" >&2; exit 1; }
  sleep 0.05
done

"$build/bin/farcuerelay" listen --port 0 --quiet --feedback 127.0.0.1:9 >"$work/watching.log" 2>&1 &
watching=$!
"$build/bin/farcuerelay" listen --port 0 --quiet >"$work/idle.log" 2>&1 &
idle=$!
pids="$pids $watching $idle"
sleep 1

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
w0=$(ticks $watching)
i0=$(ticks $idle)
sleep "$seconds"
w1=$(ticks $watching)
i1=$(ticks $idle)
hz=$(getconf CLK_TCK)
awk -v w=$((w1 - w0)) -v i=$((i1 - i0)) -v s="$seconds" -v hz="$hz" 'BEGIN {
  printf "100 live events, %d s: watching relay %.2f%% of one core, idle relay %.2f%% (baseline), difference %.2f%%\n",
    s, 100 * w / hz / s, 100 * i / hz / s, 100 * (w - i) / hz / s }'
