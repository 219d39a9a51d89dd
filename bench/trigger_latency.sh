#!/bin/sh
# Trigger-to-output latency, as wall-clock time: a real-time host
# (`wlhost run farcuein.wlm --realtime`) runs one Pulsed instance on a channel
# of its own; `farcuesend NAME s` is started COUNT times at random moments,
# and each rise of the output is set against the start of the farcuesend
# that caused it. One line per configuration (48 kHz; blocks 64, 256, 1024;
# "Check Delay" 0 and 0.01 s) with the median and 99th percentile, and the
# goal: median at most farcuesend's own median run time + one block + the
# check interval + 1 ms, 99th percentile within one more block of that.
# With route relay:PORT the triggers are OSC messages to a farcuerelay on
# that port instead (bench/relay_latency.sh), no program started on the way:
# the goal is then one block + the check interval + 0.3 ms. With route
# http:PORT:TOKEN, each is a POST /api/events/NAME/set to the relay's HTTP
# port on one kept-alive connection: one block + the check interval + 0.5 ms.
#
#   bench/trigger_latency.sh [build-dir] [count] [farcuesend|relay:PORT|http:PORT:TOKEN]
#
# build-dir defaults to build/release (cmake --preset release && cmake
# --build --preset release); count defaults to 100 triggers per configuration.
set -eu

build=${1:-build/release}
count=${2:-100}
route=${3:-farcuesend}
bin=$build/bin
case $route in
  farcuesend) trigger=$bin/farcuesend; sender=farcuesend; slack=1 ;;
  relay:*) trigger=udp:${route#relay:}; sender=relay; slack=0.3 ;;
  http:*) trigger=$route; sender=http; slack=0.5 ;;
  *) echo "route is farcuesend, relay:PORT or http:PORT:TOKEN, not $route" >&2; exit 2 ;;
esac
for program in wlhost farcuesend farcuein.wlm trigger_times; do
  if [ ! -e "$bin/$program" ]; then
    echo "missing $bin/$program: build the release preset first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
host_pid=""
trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

# A real host runs its audio at real-time priority; so does this one where
# the system allows it.
priority=""
if command -v chrt >/dev/null 2>&1 && chrt -f 50 true 2>/dev/null; then
  priority="chrt -f 50"
fi

rate=48000
# Pulses shorter than the pauses between triggers, so every trigger shows.
pulse=0.02
min_pause=60
max_pause=160

# Percentile P (0-100) of the numbers on standard input, one per line.
percentile() {
  sort -n | awk -v p="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    i = int((p / 100) * (NR - 1) + 0.5) + 1; print v[i] }'
}

echo "trigger-to-output latency through $sender, $count triggers per configuration" \
  "($(uname -m), $(nproc) cores, host ${priority:-at normal priority}," \
  "load $(cut -d' ' -f1 /proc/loadavg))"
if [ "$sender" = farcuesend ]; then
  # The machine's own cost of starting a program, the same way: the floor
  # under farcuesend's time and under every tail below.
  "$bin/trigger_times" /bin/true - "$count" 20 40 | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' \
    >"$work/true"
  printf 'starting /bin/true the same way: median %.2f ms  p99 %.2f ms\n' \
    "$(percentile 50 <"$work/true")" "$(percentile 99 <"$work/true")"
fi

for block in 64 256 1024; do
  for check in 0 0.01; do
    name="latency_$$_${block}_$check"
    seconds=$(awk -v n="$count" -v p="$max_pause" 'BEGIN { print n * (p + 60) / 1000 + 5 }')
    $priority "$bin/wlhost" run "$bin/farcuein.wlm" --realtime --json --rate $rate --block $block \
      --seconds "$seconds" --pin "Event Name=$name" --pin "Mode=Pulsed" \
      --pin "Check Delay=$check" --pin "Pulse Width=$pulse" >"$work/host.json" 2>"$work/host.err" &
    host_pid=$!
    # The first output line means the instance holds the channel.
    i=0
    until [ -s "$work/host.json" ]; do
      i=$((i + 1))
      [ $i -gt 200 ] && { echo "the host printed nothing" >&2; cat "$work/host.err" >&2; exit 1; }
      sleep 0.05
    done
    "$bin/trigger_times" "$trigger" "$name" "$count" $min_pause $max_pause >"$work/triggers"
    # The last trigger's rise comes up to a block and a check interval later.
    sleep 0.3
    kill -INT "$host_pid"
    wait "$host_pid" || true
    host_pid=""

    # Rises to High Value (5), by wall time.
    sed -n 's/.*"wall":\([0-9.]*\).*"to":5\.0.*/\1/p' "$work/host.json" >"$work/rises"
    # Each rise against the last trigger started before it; a trigger that
    # landed while the previous pulse was still high makes no rise of its own.
    # Beside the latency, the part after farcuesend had ended: the host's own.
    awk 'NR == FNR { start[++n] = $1; end[n] = $2; next }
         { while (k < n && start[k + 1] < $1) k++;
           if (k > 0 && k != used) {
             printf "%.3f %.3f\n", ($1 - start[k]) * 1000, ($1 - end[k]) * 1000; used = k } }' \
      "$work/triggers" "$work/rises" >"$work/pairs"
    cut -d' ' -f1 "$work/pairs" >"$work/latency"
    cut -d' ' -f2 "$work/pairs" >"$work/after"
    awk '{ printf "%.3f\n", ($2 - $1) * 1000 }' "$work/triggers" >"$work/tool"
    seen=$(wc -l <"$work/latency")
    median=$(percentile 50 <"$work/latency")
    p99=$(percentile 99 <"$work/latency")
    tool=$(percentile 50 <"$work/tool")
    tool99=$(percentile 99 <"$work/tool")
    after=$(percentile 50 <"$work/after")
    # Through the relay nothing is started on the way: no run time of a
    # sender's own in the goal.
    case $sender in relay | http) tool_goal=0 ;; *) tool_goal=$tool ;; esac
    goal=$(awk -v t="$tool_goal" -v b=$block -v r=$rate -v c=$check -v s=$slack \
      'BEGIN { printf "%.2f", t + b / r * 1000 + c * 1000 + s }')
    goal99=$(awk -v g="$goal" -v b=$block -v r=$rate 'BEGIN { printf "%.2f", g + b / r * 1000 }')
    verdict=$(awk -v m="$median" -v p="$p99" -v g="$goal" -v g99="$goal99" -v s="$seen" -v n="$count" \
      'BEGIN { print (s == n && m <= g && p <= g99) ? "met" : "missed" }')
    printf '%-10s rate %d  block %4d  check %-4s  median %6.2f ms  p99 %6.2f ms  (goal %6.2f / %6.2f: %s; %s median %4.2f p99 %5.2f ms; host after it %5.2f ms; %d of %d rises)\n' \
      "$sender" $rate "$block" "$check" "$median" "$p99" "$goal" "$goal99" "$verdict" "$sender" \
      "$tool" "$tool99" "$after" "$seen" "$count"
  done
done
