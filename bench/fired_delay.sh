#!/bin/sh
# The relay's /farcue/fired for a pulse taken within a block: one real-time
# host (`wlhost run farcuein.wlm --realtime`, 48 kHz, block 64, Pulsed,
# "Check Delay" 0) clears each set long before the relay's next look; COUNT
# times `farcuesend NAME s`, timed from its start to the /farcue/fired packet
# of a relay with --feedback, beside farcuesend's own run (baseline, same
# run), and the takes the packets told against the sets made.
#
#   bench/fired_delay.sh [build-dir] [count]
set -eu

build=${1:-build/release}
count=${2:-100}
bin=$build/bin
for program in wlhost farcuesend farcuerelay farcuein.wlm feedback_bench; do
  if [ ! -e "$bin/$program" ]; then
    echo "missing $bin/$program: build the release preset first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
host_pid=""
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

priority=""
if command -v chrt >/dev/null 2>&1 && chrt -f 50 true 2>/dev/null; then
  priority="chrt -f 50"
fi

name="fired_$$"
seconds=$(awk -v n="$count" 'BEGIN { print n * 0.1 + 20 }')
$priority "$bin/wlhost" run "$bin/farcuein.wlm" --realtime --json --rate 48000 --block 64 \
  --seconds "$seconds" --pin "Event Name=$name" --pin "Mode=Pulsed" --pin "Check Delay=0" \
  --pin "Pulse Width=0.02" >"$work/host.json" 2>"$work/host.err" &
host_pid=$!
i=0
until [ -s "$work/host.json" ]; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "the host printed nothing" >&2; cat "$work/host.err" >&2; exit 1; }
  sleep 0.05
done
echo "fired delay, rate 48000, block 64, check 0 ($(uname -m), $(nproc) cores," \
  "host ${priority:-at normal priority}, load $(cut -d' ' -f1 /proc/loadavg))"
"$bin/feedback_bench" fired "$bin/farcuerelay" "$bin/farcuesend" "$name" "$count"
