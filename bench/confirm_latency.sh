#!/bin/sh
# `farcuesend --confirm` round trip against the plain trigger, in one run of
# one real-time host (`wlhost run farcuein.wlm --realtime`, 48 kHz, block 64,
# "Check Delay" 0, Pulsed): first COUNT plain `farcuesend NAME s` at random
# moments, each set against the rise of the output it caused (the plain
# trigger latency, as bench/trigger_latency.sh measures it); then COUNT
# `farcuesend --confirm 1000 NAME s`, each timed from its start to its exit,
# which comes once the instance took the set. Medians and 99th percentiles,
# and the confirm's cost over the plain latency: its polling of the report
# and the exit after the take.
#
#   bench/confirm_latency.sh [build-dir] [count]
#
# build-dir defaults to build/release; count defaults to 100 of each.
set -eu

build=${1:-build/release}
count=${2:-100}
bin=$build/bin
for program in wlhost farcuesend farcuein.wlm trigger_times; do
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

percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    i = int((p / 100) * (NR - 1) + 0.5) + 1; print v[i] }'
}

rate=48000
block=64
name="confirm_$$"
seconds=$(awk -v n="$count" 'BEGIN { print 2 * n * 0.2 + 10 }')
$priority "$bin/wlhost" run "$bin/farcuein.wlm" --realtime --json --rate $rate --block $block \
  --seconds "$seconds" --pin "Event Name=$name" --pin "Mode=Pulsed" --pin "Check Delay=0" \
  --pin "Pulse Width=0.02" >"$work/host.json" 2>"$work/host.err" &
host_pid=$!
i=0
until [ -s "$work/host.json" ]; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "the host printed nothing" >&2; cat "$work/host.err" >&2; exit 1; }
  sleep 0.05
done

"$bin/trigger_times" "$bin/farcuesend" "$name" "$count" 60 160 >"$work/plain"
"$bin/trigger_times" "confirm:1000:$bin/farcuesend" "$name" "$count" 60 160 >"$work/confirm"
sleep 0.3
kill -INT "$host_pid"
wait "$host_pid" || true
host_pid=""

# The plain triggers' latency: each rise against the last trigger before it.
sed -n 's/.*"wall":\([0-9.]*\).*"to":5\.0.*/\1/p' "$work/host.json" >"$work/rises"
awk 'NR == FNR { start[++n] = $1; next }
     { while (k < n && start[k + 1] < $1) k++;
       if (k > 0 && k != used) { printf "%.3f\n", ($1 - start[k]) * 1000; used = k } }' \
  "$work/plain" "$work/rises" >"$work/latency"
awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$work/plain" >"$work/plain_run"
awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$work/confirm" >"$work/round_trip"
plain=$(percentile 50 <"$work/latency")
plain99=$(percentile 99 <"$work/latency")
run=$(percentile 50 <"$work/plain_run")
confirm=$(percentile 50 <"$work/round_trip")
confirm99=$(percentile 99 <"$work/round_trip")
echo "--confirm round trip, rate $rate, block $block, check 0, $count of each" \
  "($(uname -m), $(nproc) cores, host ${priority:-at normal priority}," \
  "load $(cut -d' ' -f1 /proc/loadavg))"
printf 'plain trigger latency (start to output rise): median %6.2f ms  p99 %6.2f ms  (farcuesend run %4.2f ms; %d of %d rises)\n' \
  "$plain" "$plain99" "$run" "$(wc -l <"$work/latency")" "$count"
printf -- '--confirm round trip (start to exit after the take): median %6.2f ms  p99 %6.2f ms  (%+.2f ms over the plain latency)\n' \
  "$confirm" "$confirm99" "$(awk -v c="$confirm" -v p="$plain" 'BEGIN { print c - p }')"
