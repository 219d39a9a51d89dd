#!/bin/sh
# Trigger-to-output latency through farcuerelay beside farcuesend's, in one
# run: bench/trigger_latency.sh's configurations (48 kHz; blocks 64, 256,
# 1024; "Check Delay" 0 and 0.01 s) measured first with `farcuesend NAME s`
# started for each trigger, then with one UDP message /farcue/NAME to a relay
# on loopback. Goals for the relay: median at most one block + the check
# interval + 0.3 ms (no program is started on the way), and at block 64 /
# check 0 at most half of farcuesend's median. Then the same through the
# relay's HTTP side (POST /api/events/NAME/set on a kept-alive connection):
# median at most one block + the check interval + 0.5 ms. And through a
# second relay started with --allow-local-users, which does not look up which
# user sent: the medians beside the first relay's, which does (goal: within
# 0.05 ms; the audio blocks make this figure coarse, relay_throughput times
# the relay alone).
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
# A token of the run's own, never the user's.
export XDG_CONFIG_HOME="$work"
relay_pid="" open_pid=""
trap 'for p in $relay_pid $open_pid; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT INT TERM
"$build/bin/farcuerelay" listen --port 0 --quiet --http --http-port 0 >"$work/relay.log" 2>&1 &
relay_pid=$!
i=0
until grep -qs "HTTP on" "$work/relay.log"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "the relay did not start" >&2; cat "$work/relay.log" >&2; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.log")
http_port=$(sed -n 's|.*HTTP on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/relay.log")
token=$("$build/bin/farcuerelay" token)
"$build/bin/farcuerelay" listen --port 0 --quiet --allow-local-users >"$work/open.log" 2>&1 &
open_pid=$!
i=0
until grep -qs "(UDP and TCP)" "$work/open.log"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "the second relay did not start" >&2; cat "$work/open.log" >&2; exit 1; }
  sleep 0.05
done
open_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/open.log")

sh "$here/trigger_latency.sh" "$build" "$count" | tee "$work/farcuesend"
sh "$here/trigger_latency.sh" "$build" "$count" "relay:$port" | tee "$work/relay"
sh "$here/trigger_latency.sh" "$build" "$count" "http:$http_port:$token" | tee "$work/http"
sh "$here/trigger_latency.sh" "$build" "$count" "relay:$open_port" | tee "$work/open"

# The medians at block 64, check 0, side by side.
median() { sed -n 's/.*block   64  check 0 *median *\([0-9.]*\) ms.*/\1/p' "$1"; }
awk -v f="$(median "$work/farcuesend")" -v r="$(median "$work/relay")" 'BEGIN {
  printf "block 64, check 0: relay median %.2f ms, farcuesend median %.2f ms, ratio %.2f (goal at most 0.5: %s)\n",
    r, f, r / f, (r <= f / 2) ? "met" : "missed" }'
awk -v u="$(median "$work/relay")" -v h="$(median "$work/http")" 'BEGIN {
  printf "block 64, check 0: HTTP POST median %.2f ms beside UDP median %.2f ms (+%.2f ms)\n", h, u, h - u }'
awk -v c="$(median "$work/relay")" -v o="$(median "$work/open")" 'BEGIN {
  printf "block 64, check 0: relay median %.2f ms checking users, %.2f ms with --allow-local-users (%+.2f ms; goal at most +0.05 ms: %s)\n",
    c, o, c - o, (c - o <= 0.05) ? "met" : "missed" }'
