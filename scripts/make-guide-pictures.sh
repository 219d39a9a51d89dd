#!/bin/sh
# Draws the guide's two timing pictures, docs/pulsed.png and
# docs/continuous.png, with the stand-in host running Farcue In in real time
# while farcuesend sets and resets its event, and docs/remote-page-360.png,
# the relay's page as a 360-pixel phone shows it (taken by the page's browser
# test, which checks the page on the way). Run once by hand and commit the
# pictures: fonts and timing differ between machines, and the package must not
# change with them. Needs a native build: cmake --workflow --preset dev
# Usage: scripts/make-guide-pictures.sh [BUILD_BIN_DIR]
set -eu
cd "$(dirname "$0")/.."
docs=$(pwd)/docs
bin=$(cd "${1:-build/dev/bin}" && pwd)
for f in wlhost farcuesend farcuein.wlm farcuerelay; do
  [ -e "$bin/$f" ] || { echo "no $bin/$f: build the dev preset first" >&2; exit 1; }
done

# picture MODE NAME [SECONDS ACTION]...: each pair waits, then sets (s) or
# resets (r) the event, writing down the moment first, so that the plot
# marks when each action was made.
picture() {
  mode=$1
  name=$2
  shift 2
  event=GO
  marks=$(mktemp)
  # Run from the build folder so that the title names the file alone.
  (cd "$bin" && ./wlhost run farcuein.wlm --rate 1000 --block 10 --realtime --seconds 3 \
    --pin "Mode=$mode" --pin "Event Name=$event" --pin "Check Delay=0.1" \
    --pin "Pulse Width=0.5" --plot "$docs/$name.png" --marks "$marks") &
  host=$!
  sleep 0.2 # the instance joins its event as it starts
  while [ $# -ge 2 ]; do
    sleep "$1"
    case $2 in s) word=set ;; *) word=reset ;; esac
    echo "$(date +%s.%N) $word" >>"$marks"
    "$bin/farcuesend" "$event" "$2"
    shift 2
  done
  wait "$host"
  rm -f "$marks"
}

# Pulsed: one set, then two sets 0.3 s apart, the second during the pulse.
picture Pulsed pulsed 0.3 s 1.3 s 0.3 s
# Continuous: set, reset a second later, then set and reset again.
picture Continuous continuous 0.3 s 1.0 r 0.5 s 0.5 r

# The remote page, with a show's events (one lit), on a phone's screen.
/usr/bin/python3 tests/browser/remote_page_test.py "$bin/wlhost" "$bin/farcuein.wlm" \
  "$bin/farcuerelay" "$bin/farcuesend" "$docs/remote-page-360.png"
