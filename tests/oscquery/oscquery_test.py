"""The relay's OSCQuery side as a client nobody here wrote sees it: plain
HTTP and json, and Debian's python3-websocket, against the built relay, with
events held by channel_peer (an instance's side of the channel, in any mode,
under any name) and set by the built farcuesend.

  oscquery_test.py FARCUERELAY CHANNEL_PEER FARCUESEND

Checks: HOST_INFO; the tree holds the live events an OSC address can name
(names that cannot be one, and one outside --names, are left out); a node's
attributes and the answers for what is not there; VALUE after a farcuesend
set; LISTEN gives the value at once and each change; PATH_ADDED,
PATH_CHANGED (a second holder) and PATH_REMOVED; OSC over the WebSocket is
not carried out; a foreign Host, a foreign page's WebSocket and a POST are
refused; a sender outside --allow gets nothing at all.
"""
import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import websocket

relay_path, peer_path, farcuesend = sys.argv[1:4]
failures = []
passed = []
stem = "oq%d_%s_" % (os.getpid(), os.urandom(2).hex())


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    (passed if ok else failures).append(what)


class Peer:
    """channel_peer: holds events as an instance would."""

    def __init__(self):
        self.process = subprocess.Popen([peer_path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.count = 0

    def ask(self, *words):
        self.count += 1
        self.process.stdin.write("%d %s\n" % (self.count, " ".join(words)))
        self.process.stdin.flush()
        return self.process.stdout.readline().rsplit(" [", 1)[0]

    def hold(self, slot, name, mode="pulsed"):
        hexed = "x" + ("WL_FARCUE_IN_".encode() + name).hex()
        ok = self.ask("create", str(slot), hexed).startswith("ok")
        return ok and self.ask("hold", str(slot), mode) == "ok"

    def close(self, slot):
        self.ask("close", str(slot))

    def quit(self):
        self.process.stdin.write("0 quit\n")
        self.process.stdin.flush()
        self.process.wait(10)


class Relay:
    def __init__(self, options):
        self.out = tempfile.NamedTemporaryFile("w+", suffix=".out", delete=False)
        self.process = subprocess.Popen(
            [relay_path, "listen", "--port", "0", "--oscquery", "--oscquery-port", "0"] + options,
            stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        m = self.wait_for(r"OSCQuery on 127\.0\.0\.1:(\d+)", 30)
        if not m:
            raise SystemExit("the relay did not start: " + self.text())
        self.port = int(m.group(1))
        self.osc_port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", self.text()).group(1))

    def text(self):
        with open(self.out.name) as f:
            return f.read()

    def wait_for(self, pattern, seconds):
        end = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.text())
            if m or time.monotonic() > end:
                return m
            time.sleep(0.02)

    def get(self, path, headers=None, method="GET", source="127.0.0.1"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5,
                                       source_address=(source, 0))
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        body = r.read().decode()
        c.close()
        return r.status, (json.loads(body) if body else None)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        os.unlink(self.out.name)


def url_path(name):
    return "/farcue/" + urllib.request.quote(name, safe="")


def osc_int(frame):
    """/ADDRESS ,i N from an OSC message's bytes."""
    end = frame.index(b"\0")
    address = frame[:end].decode()
    at = (end + 4) & ~3
    assert frame[at:at + 4] == b",i\0\0", frame
    return address, struct.unpack(">i", frame[at + 4:at + 8])[0]


def receive(ws, want, seconds=5):
    """The first message for which `want(opcode, data)` holds, or None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ws.settimeout(max(0.05, end - time.monotonic()))
        try:
            opcode, data = ws.recv_data()
        except websocket.WebSocketTimeoutException:
            break
        if want(opcode, data):
            return opcode, data
    return None


def is_command(word, data):
    def want(opcode, payload):
        if opcode != websocket.ABNF.OPCODE_TEXT:
            return False
        message = json.loads(payload)
        if message.get("COMMAND") != word:
            return False
        got = message.get("DATA")
        # PATH_ADDED carries the node, the others its path.
        return (got.get("FULL_PATH") if isinstance(got, dict) else got) == data
    return want


peer = Peer()
relays = []
try:
    go, cafe, outside = stem + "GO", stem + "café", "zz" + stem + "other"
    hostile = [stem + "Stage Left", stem + "a/b", stem + "x\x01y", stem + "p*q", stem + "s,t"]
    table = [(go, True), (cafe, True), (stem + "100%", True), (stem + "back\\slash", True),
             (outside, False)] + [(n, False) for n in hostile]
    for slot, (name, _) in enumerate(table):
        if not peer.hold(slot, name.encode()):
            raise SystemExit("channel_peer could not hold " + repr(name))
    relay = Relay(["--names", stem + "*"])
    relays.append(relay)

    status, info = relay.get("/?HOST_INFO")
    check(status == 200 and info["NAME"].startswith("Farcue relay") and
          info["OSC_PORT"] == relay.osc_port and info["OSC_TRANSPORT"] == "UDP" and
          all(info["EXTENSIONS"].get(e) for e in
              ("ACCESS", "VALUE", "TYPE", "DESCRIPTION", "LISTEN", "PATH_CHANGED")),
          "HOST_INFO: %s" % info)

    status, root = relay.get("/")
    contents = root["CONTENTS"]["farcue"]["CONTENTS"]
    for name, shown in table:
        check((name in contents) == shown,
              "the tree %s %r" % ("holds" if shown else "leaves out", name))
    node = contents.get(go, {})
    check(node == {"FULL_PATH": "/farcue/" + go, "TYPE": "i", "VALUE": [0],
                   "RANGE": [{"MIN": 0, "MAX": 1}], "ACCESS": 3,
                   "DESCRIPTION": "Pulsed, held by 1 instance"}, "a node: %s" % node)
    for name, shown in table[:4]:
        status, got = relay.get(url_path(name))
        check(status == 200 and got["FULL_PATH"] == "/farcue/" + name,
              "GET of its path: %r" % name)
    answers = [("/farcue/" + go + "?TYPE", 200, {"TYPE": "i"}),
               ("/farcue/" + go + "?ACCESS", 200, {"ACCESS": 3}),
               ("/farcue/" + go + "?UNIT", 204, None),
               ("/farcue?VALUE", 204, None),
               ("/farcue/" + go + "?BOGUS", 400, {"error": "no such attribute"}),
               ("/farcue/" + stem + "nothing", 404, {"error": "no such node"}),
               (url_path(stem + "Stage Left"), 404, {"error": "no such node"})]
    for path, want_status, want_body in answers:
        status, got = relay.get(path)
        check(status == want_status and got == want_body, "GET %s: %d %s" % (path, status, got))

    ws = websocket.create_connection("ws://127.0.0.1:%d/" % relay.port, timeout=5)
    ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": "/farcue/" + go}))
    got = receive(ws, lambda op, d: op == websocket.ABNF.OPCODE_BINARY)
    check(got is not None and osc_int(got[1]) == ("/farcue/" + go, 0),
          "LISTEN: the value at once")
    subprocess.run([farcuesend, go, "s"], check=True)
    got = receive(ws, lambda op, d: op == websocket.ABNF.OPCODE_BINARY)
    check(got is not None and osc_int(got[1]) == ("/farcue/" + go, 1),
          "a farcuesend set: its frame")
    status, got = relay.get("/farcue/" + go + "?VALUE")
    check(status == 200 and got == {"VALUE": [1]}, "and VALUE after it: %s" % got)
    subprocess.run([farcuesend, go, "r"], check=True)
    got = receive(ws, lambda op, d: op == websocket.ABNF.OPCODE_BINARY)
    check(got is not None and osc_int(got[1]) == ("/farcue/" + go, 0), "a reset: its frame")

    fresh = stem + "fresh"
    peer.hold(14, fresh.encode(), "continuous")
    check(receive(ws, is_command("PATH_ADDED", "/farcue/" + fresh)) is not None,
          "an event comes: PATH_ADDED with its node")
    peer.hold(15, fresh.encode(), "pulsed")
    check(receive(ws, is_command("PATH_CHANGED", "/farcue/" + fresh)) is not None,
          "a second holder: PATH_CHANGED")
    status, got = relay.get("/farcue/" + fresh + "?DESCRIPTION")
    check(got == {"DESCRIPTION": "Pulsed and Continuous, held by 2 instances"},
          "its DESCRIPTION: %s" % got)
    peer.close(14)
    peer.close(15)
    check(receive(ws, is_command("PATH_REMOVED", "/farcue/" + fresh)) is not None,
          "the event goes: PATH_REMOVED")

    ws.send(json.dumps({"COMMAND": "IGNORE", "DATA": "/farcue/" + go}))
    ws.send_binary(b"/farcue/" + go.encode() + b"\0" * (4 - len(go.encode()) % 4) +
                   b",i\0\0\0\0\0\1")
    check(relay.wait_for(r"OSC over the OSCQuery WebSocket is not carried out", 5) is not None,
          "OSC over the WebSocket is not carried out, and said so")
    subprocess.run([farcuesend, go, "s"], check=True)
    check(receive(ws, lambda op, d: op == websocket.ABNF.OPCODE_BINARY, 0.5) is None,
          "after IGNORE: no more frames")
    ws.close()

    status, got = relay.get("/", headers={"Host": "evil.example:%d" % relay.port})
    check(status == 421, "a foreign Host: 421")
    status, got = relay.get("/farcue/" + go, method="POST")
    check(status == 405, "POST: 405, it only reads")
    try:
        websocket.create_connection("ws://127.0.0.1:%d/" % relay.port, timeout=5,
                                    origin="http://evil.example")
        check(False, "a WebSocket from a foreign page is refused")
    except websocket.WebSocketBadStatusException as e:
        check(e.status_code == 403, "a WebSocket from a foreign page: 403")

    guarded = Relay(["--allow", "127.0.0.2"])
    relays.append(guarded)
    try:
        guarded.get("/?HOST_INFO")
        check(False, "a sender outside --allow gets nothing")
    except (http.client.RemoteDisconnected, ConnectionResetError, socket.timeout):
        check(True, "a sender outside --allow gets nothing")
    check(guarded.wait_for(r"oscquery 127\.0\.0\.1:\d+: dropped.*outside the allowed", 5)
          is not None, "and is logged")
    status, _ = guarded.get("/?HOST_INFO", source="127.0.0.2")
    check(status == 200, "one inside it is served")
finally:
    for r in relays:
        r.stop()
    peer.quit()

print("%d passed, %d failed" % (len(passed), len(failures)))
sys.exit(1 if failures else 0)
