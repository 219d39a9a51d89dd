#!/bin/sh
# farcuerelay.exe under wine, driven from Linux: the stand-in host (wlhost.exe)
# holds a Farcue In instance of farcuein.wlm under a name of its own, the relay
# listens on a free port (saying that it cannot tell which user sends, as wine
# does not say), and Debian's oscsend sends /farcue/NAME to it. The
# instance's output must rise. With --http, curl's GET /api/events with the
# token lists the held instance. Both Windows programs share the test run's
# wine prefix (cmake/wine-run.sh).
#
#   relay_wine_end_to_end.sh WINE_RUN WLHOST_EXE FARCUEIN_WLM FARCUERELAY_EXE OSCSEND
set -eu
[ $# = 5 ] || { echo "usage: $0 WINE_RUN WLHOST_EXE FARCUEIN_WLM FARCUERELAY_EXE OSCSEND" >&2; exit 2; }
wine_run=$1 wlhost=$2 library=$3 relay=$4 oscsend=$5
[ -x "$oscsend" ] || { echo "oscsend is missing: apt-get install liblo-tools" >&2; exit 1; }

work=$(mktemp -d)
host_pid="" relay_pid=""
finish() {
  # The relay has no console to take Ctrl-C from here: it is ended. The wine
  # process keeps the pid that started it, so it is reached directly.
  for pid in $relay_pid $host_pid; do
    kill "$pid" 2>/dev/null || true
  done
  sleep 1
  for pid in $relay_pid $host_pid; do
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT INT TERM

# The prefix the runner uses, without its output plumbing, so the pids below
# are the programs themselves.
sh "$wine_run" --prepare
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/farcue-wine}"
export WINEPREFIX WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d}"

name="relay_wine_$$_$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
wait_for() { # FILE TEXT SECONDS
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt $(($3 * 10)) ]; then
      echo "not seen within $3 s: $2 in $1:" >&2
      cat "$1" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

# A Windows path: a Windows program may read an argument that starts with
# '/' as an option.
library=$(winepath -w "$library" 2>/dev/null)
wine "$wlhost" run "$library" --realtime --seconds 900 --rate 1000 --block 10 \
  --pin "Event Name=$name" --pin "Check Delay=0.01" --pin "Pulse Width=0.2" \
  >"$work/host.out" 2>&1 </dev/null &
host_pid=$!
wine "$relay" listen --port 0 --http --http-port 0 >"$work/relay.out" 2>&1 </dev/null &
relay_pid=$!
wait_for "$work/host.out" "Output  0" 600
wait_for "$work/relay.out" "listening on 127.0.0.1:" 600
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.out" | head -n 1)
echo "relay listening on port $port; host holds $name"
# Wine's tables of sockets name no owning process: the relay cannot tell
# which user sent, says so in one line, and carries out what any user's
# programs send, as before (a Linux program such as oscsend among them).
wait_for "$work/relay.out" "programs of every user of this machine may send" 60

wait_for "$work/relay.out" "HTTP on http://127.0.0.1:" 60
page=$(sed -n 's|.*HTTP on \(http://127\.0\.0\.1:[0-9]*/\).*|\1|p' "$work/relay.out" | head -n 1)
# A log that is not a terminal never holds the token: asked for.
token=$(wine "$relay" token </dev/null | tr -d '\r')
curl -sS -H "Authorization: Bearer $token" "${page}api/events" >"$work/events.json"
grep -q "\"name\":\"$name\",\"set\":false" "$work/events.json" || {
  echo "GET /api/events does not list $name:" >&2
  cat "$work/events.json" >&2
  exit 1
}
echo "GET /api/events lists the held instance: $(cat "$work/events.json")"

"$oscsend" localhost "$port" "/farcue/$name"
wait_for "$work/relay.out" "\"$name\": done" 120
wait_for "$work/host.out" "Output  0 -> 5" 120
echo "the relay set the event and the instance's output rose:"
grep "\"$name\": done" "$work/relay.out"
grep "Output  0 -> 5" "$work/host.out" | head -n 1
