#!/bin/sh
# The relay's watcher's CPU share with 100 live events (every other one set):
# three relays run side by side for the same seconds: one with a --feedback
# target (it looks every 20 ms), one with a --feedback target and an open
# HTTP event stream (both served by the same looks), and one with neither
# (the baseline, same run: it watches nothing while nobody subscribes).
# Linux only (/proc); the stream is read by curl.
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
# Its token in a folder of its own, not the user's.
mkdir -m 700 "$work/config"
XDG_CONFIG_HOME="$work/config" "$build/bin/farcuerelay" listen --port 0 --quiet \
  --feedback 127.0.0.1:9 --http --http-port 0 >"$work/both.log" 2>&1 &
both=$!
"$build/bin/farcuerelay" listen --port 0 --quiet >"$work/idle.log" 2>&1 &
idle=$!
pids="$pids $watching $both $idle"
i=0
until grep -qs 'http://127.0.0.1:' "$work/both.log"; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "the HTTP relay did not start" >&2; exit 1; }
  sleep 0.05
done
page=$(grep -o 'http://127.0.0.1:[0-9]*/#[0-9a-f]*' "$work/both.log" | head -n 1)
curl -sN -H "Authorization: Bearer ${page##*#}" "${page%/#*}/api/events/stream" >"$work/stream" &
pids="$pids $!"
sleep 1
if ! grep -qs 'event: snapshot' "$work/stream"; then
  echo "no event stream" >&2
  exit 1
fi

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
w0=$(ticks $watching)
b0=$(ticks $both)
i0=$(ticks $idle)
sleep "$seconds"
w1=$(ticks $watching)
b1=$(ticks $both)
i1=$(ticks $idle)
hz=$(getconf CLK_TCK)
awk -v w=$((w1 - w0)) -v b=$((b1 - b0)) -v i=$((i1 - i0)) -v s="$seconds" -v hz="$hz" 'BEGIN {
  printf "100 live events, %d s: feedback %.2f%% of one core, feedback and a stream %.2f%%, idle relay %.2f%% (baseline); differences %.2f%%, %.2f%%\n",
    s, 100 * w / hz / s, 100 * b / hz / s, 100 * i / hz / s, 100 * (w - i) / hz / s, 100 * (b - i) / hz / s }'
