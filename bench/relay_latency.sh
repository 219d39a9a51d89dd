#!/bin/sh
# Trigger-to-output latency through farcuerelay beside farcuesend's, in one
# run: bench/trigger_latency.sh's configurations (48 kHz; blocks 64, 256,
# 1024; "Check Delay" 0 and 0.01 s) measured first with `farcuesend NAME s`
# started for each trigger, then with one UDP message /farcue/NAME to a relay
# on loopback. Goals for the relay: median at most one block + the check
# interval + 0.3 ms (no program is started on the way), and at block 64 /
# check 0 at most half of farcuesend's median.
#
#   bench/relay_latency.sh [build-dir] [count]
set -eu

build=${1:-build/release}
count=${2:-100}
here=$(dirname "$0")
if [ ! -x "$build/bin/farcuerelay" ]; then
  echo "missing $build/bin/farcuerelay: build the release preset first" >&2
  exit 1
fi

work=$(mktemp -d)
relay_pid=""
trap '[ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
"$build/bin/farcuerelay" listen --port 0 --quiet >"$work/relay.log" 2>&1 &
relay_pid=$!
i=0
until grep -qs "listening on" "$work/relay.log"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "the relay did not start" >&2; cat "$work/relay.log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.log")

sh "$here/trigger_latency.sh" "$build" "$count" | tee "$work/farcuesend"
sh "$here/trigger_latency.sh" "$build" "$count" "relay:$port" | tee "$work/relay"

# The medians at block 64, check 0, side by side.
median() { sed -n 's/.*block   64  check 0 *median *\([0-9.]*\) ms.*/\1/p' "$1"; }
awk -v f="$(median "$work/farcuesend")" -v r="$(median "$work/relay")" 'BEGIN {
  printf "block 64, check 0: relay median %.2f ms, farcuesend median %.2f ms, ratio %.2f (goal at most 0.5: %s)\n",
    r, f, r / f, (r <= f / 2) ? "met" : "missed" }'
