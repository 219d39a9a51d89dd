#!/bin/sh
# farcuerelay.exe's OSCQuery under wine, read from Linux: the relay starts
# listening beyond loopback (so that it would announce), says once that
# discovery is unavailable (wine has no DnsServiceRegister, as Windows before
# 10 has none), and serves HOST_INFO, the tree and a WebSocket all the same.
# Only loopback senders are allowed and only loopback is sent to. Shares the
# test run's wine prefix (cmake/wine-run.sh).
#
#   oscquery_wine.sh WINE_RUN FARCUERELAY_EXE PYTHON
set -eu
[ $# = 3 ] || { echo "usage: $0 WINE_RUN FARCUERELAY_EXE PYTHON" >&2; exit 2; }
wine_run=$1 relay=$2 python=$3

# A wine that could announce would announce on this machine's interfaces:
# this test must never make it multicast there.
for dll in /usr/lib/*/wine/i386-windows/dnsapi.dll /usr/lib/wine/i386-windows/dnsapi.dll; do
  if [ -f "$dll" ] && grep -qa 'DnsServiceRegister' "$dll"; then
    echo "skipped: this wine has DnsServiceRegister ($dll); it would announce beyond loopback"
    exit 77
  fi
done

work=$(mktemp -d)
relay_pid=""
finish() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    sleep 1
    kill -9 "$relay_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT INT TERM

sh "$wine_run" --prepare
: "${WINEPREFIX:=${XDG_CACHE_HOME:-$HOME/.cache}/farcue-wine}"
export WINEPREFIX WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe,winedbg.exe=d}"

wine "$relay" listen --port 0 --address 0.0.0.0 --allow 127.0.0.1 --oscquery \
  --oscquery-port 0 >"$work/relay.out" 2>&1 </dev/null &
relay_pid=$!
i=0
until grep -q "OSCQuery on 0.0.0.0:" "$work/relay.out" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 6000 ]; then
    echo "the relay did not start:" >&2
    cat "$work/relay.out" >&2
    exit 1
  fi
  sleep 0.1
done
cat "$work/relay.out"
osc=$(sed -n 's/.*listening on 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.out" | head -n 1)
port=$(sed -n 's/.*OSCQuery on 0\.0\.0\.0:\([0-9]*\).*/\1/p' "$work/relay.out" | head -n 1)

"$python" - "$port" "$osc" <<'EOF'
import json, sys, urllib.request, websocket
port, osc = int(sys.argv[1]), int(sys.argv[2])
base = "http://127.0.0.1:%d" % port
info = json.load(urllib.request.urlopen(base + "/?HOST_INFO", timeout=30))
assert info["NAME"].startswith("Farcue relay") and info["OSC_PORT"] == osc, info
root = json.load(urllib.request.urlopen(base + "/", timeout=30))
assert root["CONTENTS"]["farcue"]["FULL_PATH"] == "/farcue", root
ws = websocket.create_connection("ws://127.0.0.1:%d/" % port, timeout=30)
ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": "/farcue/nothing"}))
ws.ping("still there?")
opcode, frame = ws.recv_data_frame(True)
assert opcode == websocket.ABNF.OPCODE_PONG and frame.data == b"still there?", (opcode, frame)
ws.close()
print("HOST_INFO, the tree and a WebSocket served:", info["NAME"], "OSC port", osc)
EOF

said=$(grep -c "discovery is unavailable" "$work/relay.out" || true)
if [ "$said" != 1 ]; then
  echo "expected one line saying discovery is unavailable, got $said:" >&2
  cat "$work/relay.out" >&2
  exit 1
fi
echo "said once: $(grep "discovery is unavailable" "$work/relay.out")"
