#!/bin/sh
# The relay's CPU share with 100 live events, each set or reset once a
# second, and 16 OSCQuery WebSocket listeners LISTENing to all of them
# (1600 frames a second; their 1600 LISTENs at once need --rate above the
# default), beside two relays watching the same events for the
# same seconds in the same run: one with a --feedback target (the baseline
# that sends the same changes as OSC packets) and one watching nothing (idle).
# Linux only (/proc).
#
#   bench/oscquery_cpu.sh [build-dir] [seconds]
set -eu

build=${1:-build/release}
seconds=${2:-10}
for p in farcuerelay oscquery_bench; do
  if [ ! -x "$build/bin/$p" ]; then
    echo "missing $build/bin/$p: build the release preset first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
pids=""
trap 'exec 3>&- 4>&-; for p in $pids; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT INT TERM
wait_for() { # FILE TEXT
  i=0
  until grep -qs "$2" "$1"; do
    i=$((i + 1))
    [ $i -gt 400 ] && { echo "not seen: $2 in $1" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
}

mkfifo "$work/hold" "$work/listen"
"$build/bin/oscquery_bench" hold 100 <"$work/hold" >"$work/held" &
pids="$pids $!"
exec 3>"$work/hold" # held until this script ends
wait_for "$work/held" holding

"$build/bin/farcuerelay" listen --port 0 --quiet --rate 100000 --oscquery --oscquery-port 0 \
  >"$work/oscquery.log" 2>&1 &
oscquery=$!
"$build/bin/farcuerelay" listen --port 0 --quiet --feedback 127.0.0.1:9 >"$work/feedback.log" 2>&1 &
feedback=$!
"$build/bin/farcuerelay" listen --port 0 --quiet >"$work/idle.log" 2>&1 &
idle=$!
pids="$pids $oscquery $feedback $idle"
wait_for "$work/oscquery.log" "OSCQuery on 127.0.0.1:"
port=$(sed -n 's/.*OSCQuery on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/oscquery.log" | head -n 1)
"$build/bin/oscquery_bench" listeners "$port" 16 100 <"$work/listen" >"$work/listeners" &
listeners=$!
pids="$pids $listeners"
exec 4>"$work/listen"
wait_for "$work/listeners" "listening 16"
sleep 1

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
q0=$(ticks $oscquery)
f0=$(ticks $feedback)
i0=$(ticks $idle)
sleep "$seconds"
q1=$(ticks $oscquery)
f1=$(ticks $feedback)
i1=$(ticks $idle)
exec 4>&-
wait "$listeners" || true
hz=$(getconf CLK_TCK)
awk -v q=$((q1 - q0)) -v f=$((f1 - f0)) -v i=$((i1 - i0)) -v s="$seconds" -v hz="$hz" 'BEGIN {
  printf "100 live events changing 100 times a second, %d s: OSCQuery with 16 listeners %.2f%% of one core, feedback %.2f%% (baseline), idle relay %.2f%%; OSCQuery over feedback %.2f%%, over idle %.2f%%\n",
    s, 100 * q / hz / s, 100 * f / hz / s, 100 * i / hz / s, 100 * (q - f) / hz / s, 100 * (q - i) / hz / s }'
cat "$work/listeners" | tail -n 1
