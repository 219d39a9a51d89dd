#!/bin/sh
# Draws the guide's two timing pictures, docs/pulsed.png and
# docs/continuous.png, with the stand-in host running Farcue In in real time
# while farcuesend sets and resets its event. Run once by hand and commit the
# pictures: fonts and timing differ between machines, and the package must not
# change with them. Needs a native build: cmake --workflow --preset dev
# Usage: scripts/make-guide-pictures.sh [BUILD_BIN_DIR]
set -eu
cd "$(dirname "$0")/.."
docs=$(pwd)/docs
bin=$(cd "${1:-build/dev/bin}" && pwd)
for f in wlhost farcuesend farcuein.wlm; do
  [ -e "$bin/$f" ] || { echo "no $bin/$f: build the dev preset first" >&2; exit 1; }
done

# picture MODE NAME FARCUESEND-ACTIONS...
picture() {
  mode=$1
  name=$2
  shift 2
  event="GUIDE_PICTURE_$$"
  # Run from the build folder so that the title names the file alone.
  (cd "$bin" && ./wlhost run farcuein.wlm --rate 1000 --block 10 --realtime --seconds 3 \
    --pin "Mode=$mode" --pin "Event Name=$event" --pin "Check Delay=0.1" \
    --pin "Pulse Width=0.5" --pin "High Value=5" --pin "Low Value=0" \
    --plot "$docs/$name.png") &
  host=$!
  sleep 0.2 # the instance joins its event as it starts
  "$bin/farcuesend" "$event" "$@"
  wait "$host"
}

# Pulsed: one set, then two sets 0.3 s apart, the second during the pulse.
picture Pulsed pulsed d300 s d1300 s d300 s
# Continuous: set, reset a second later, then set and reset again.
picture Continuous continuous d300 s d1000 r d500 s d500 r
