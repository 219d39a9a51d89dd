#!/bin/sh
# What another user's files in the shared folder (/dev/shm) cost the live
# watch, side by side in one run, four ways: no foreign files; 100,000 empty
# files of another user; those and that user making and removing files in a
# loop; and the same loop with names under this user's prefix. For each:
# - follow_bench looks: one listing (what `farcuesend --list` costs, and what
#   each of the relay's looks cost before it followed changes) against the
#   follower's looks, one every 20 ms, with 100 live events of this user;
# - the relay's CPU share, 100 more live events held (every other one set)
#   and a --feedback target (it looks every 20 ms), from /proc, like
#   bench/feedback_cpu.sh;
# - `farcuesend --list` from its start to its exit (it waits up to a second
#   for instances that hold events to show whether they run; the events
#   here have none, so it lists once).
# Needs root: it runs in a mount namespace of its own on a fresh /dev/shm
# (the machine's is left alone), and makes the other user's files as nobody
# (setpriv).
#
#   bench/follow_cost.sh [build-dir] [seconds]
set -eu

build=${1:-build/release}
seconds=${2:-5}
bin=$build/bin
for p in farcuerelay farcuesend feedback_bench follow_bench; do
  if [ ! -x "$bin/$p" ]; then
    echo "missing $bin/$p: build the release preset first" >&2
    exit 1
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "needs root (a private /dev/shm, files made as nobody)" >&2
  exit 1
fi
if [ -z "${FOLLOW_COST_INSIDE:-}" ]; then
  FOLLOW_COST_INSIDE=1 exec unshare --mount --propagation private sh "$0" "$build" "$seconds"
fi
mount -t tmpfs -o mode=1777,nr_inodes=400000 tmpfs /dev/shm

work=$(mktemp -d)
pids=""
churner=""
stop() { for p in $pids $churner; do kill "$p" 2>/dev/null || true; done; }
trap 'stop; rm -rf "$work"' EXIT INT TERM
other="setpriv --reuid=nobody --regid=nogroup --clear-groups"
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# 100 events held until the script ends (feedback_bench hold reads its
# standard input to the end).
mkfifo "$work/hold"
"$bin/feedback_bench" hold 100 <"$work/hold" >"$work/held" &
pids="$pids $!"
exec 3>"$work/hold"
i=0
until grep -qs holding "$work/held"; do
  i=$((i + 1))
  [ $i -gt 200 ] && { echo "the events were not held" >&2; exit 1; }
  sleep 0.05
done

# The relay's share of a core over $seconds.
relay_share() {
  "$bin/farcuerelay" listen --port 0 --quiet --feedback 127.0.0.1:9 >"$work/relay.log" 2>&1 3>&- &
  relay=$!
  sleep 1
  t0=$(ticks $relay)
  sleep "$seconds"
  t1=$(ticks $relay)
  kill $relay
  wait $relay 2>/dev/null || true
  awk -v t=$((t1 - t0)) -v s="$seconds" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / s }'
}

# farcuesend --list from its start to its exit, in ms.
list_time() {
  start=$(date +%s%N)
  "$bin/farcuesend" --list >/dev/null 3>&-
  end=$(date +%s%N)
  awk -v w=$(((end - start) / 1000)) 'BEGIN { printf "%.1f ms", w / 1000 }'
}

row() {
  "$bin/follow_bench" looks "$seconds" 100 >"$work/looks" 3>&-
  printf '%-44s %s\n' "$1" "$(cat "$work/looks")"
  relay_share >"$work/share"
  printf '%-44s relay with --feedback and 100 more events: %s%% of a core; farcuesend --list %s\n' \
    "" "$(cat "$work/share")" "$(list_time)"
}

echo "follow cost, $seconds s each ($(uname -m), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
row "no foreign files"
$other "$bin/follow_bench" fill /dev/shm 100000 3>&-
row "100,000 files of another user"
$other "$bin/follow_bench" churn /dev/shm other. 3>&- &
churner=$!
row "... and that user making and removing files"
kill $churner
wait $churner 2>/dev/null || true
$other "$bin/follow_bench" churn /dev/shm "farcue.$(id -u).planted" 3>&- &
churner=$!
row "... the same under this user's prefix"
kill $churner
wait $churner 2>/dev/null || true
churner=""
