"""The relay announced by Zeroconf, found by a browser nobody here wrote
(Debian's python3-zeroconf), all of it inside network namespaces this test
makes: multicast never reaches the machine's own interfaces.

  zeroconf_test.py FARCUERELAY

As root (otherwise it is skipped, status 77), in a private network, mount and
host-name namespace: a veth pair to a second network namespace (the peer),
a system bus of its own on a private /run, and avahi-daemon (installed, never
started on the machine) started and stopped here. Checks, in one run:
- with no system bus the relay says in its start line that it is not
  announced, and serves OSCQuery all the same;
- with the bus but no avahi-daemon it waits, and is announced once the
  daemon runs;
- from the peer, python3-zeroconf finds _osc._udp, _osc._tcp, _oscjson._tcp
  and _http._tcp under "Farcue relay on HOST", each with its port, the
  HTTP one with path=/ and no token; HOST_INFO read from the peer agrees;
- a second relay under the same name is announced as "NAME #2";
- avahi-daemon stopped and started again: the relay says so, runs on, and
  is announced again.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HOST = "farcue-zc"
RELAY_ADDRESS = "10.213.0.1"
PEER_ADDRESS = "10.213.0.2"
NAME = "Farcue relay on " + HOST
TYPES = ["_osc._udp", "_osc._tcp", "_oscjson._tcp", "_http._tcp"]

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=fz0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""

# Run in the peer namespace by Debian's Python: every instance of each type
# with its port, TXT and addresses, as one JSON line.
BROWSER = r"""
import json, sys, time
from zeroconf import ServiceBrowser, ServiceListener, Zeroconf
types = [t + ".local." for t in sys.argv[2:]]
found = set()
class Listener(ServiceListener):
    def add_service(self, zc, type_, name): found.add((type_, name))
    def update_service(self, zc, type_, name): found.add((type_, name))
    def remove_service(self, zc, type_, name): found.discard((type_, name))
zc = Zeroconf(interfaces=[sys.argv[1]])
browser = ServiceBrowser(zc, types, Listener())
end = time.monotonic() + 20
while time.monotonic() < end and {t for t, _ in found} != set(types):
    time.sleep(0.1)
out = []
for type_, name in sorted(found):
    info = zc.get_service_info(type_, name, timeout=3000)
    if info is None:
        continue
    out.append({"type": type_[:-len(".local.")], "name": name[:-len(type_) - 1],
                "port": info.port, "addresses": info.parsed_addresses(),
                "txt": {k.decode(): (v or b"").decode() for k, v in info.properties.items()}})
zc.close()
print(json.dumps(out))
"""

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*argv):
    subprocess.run(argv, check=True)


class Process:
    def __init__(self, argv, path, env=None):
        self.path = path
        self.file = open(path, "w")
        self.process = subprocess.Popen(argv, stdout=self.file, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, env=env)

    def text(self):
        with open(self.path) as f:
            return f.read()

    def wait_for(self, pattern, seconds, start=0):
        end = time.monotonic() + seconds
        while True:
            m = re.search(pattern, self.text()[start:])
            if m or time.monotonic() > end:
                return m
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.file.close()


def host_info(port):
    with urllib.request.urlopen("http://%s:%d/?HOST_INFO" % (RELAY_ADDRESS, port), timeout=5) as r:
        return json.load(r)


def inside(relay_path):
    work = tempfile.mkdtemp(prefix="zeroconf_")
    run("hostname", HOST)
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    run("ip", "link", "set", "lo", "up")
    run("ip", "netns", "add", "peer")
    run("ip", "link", "add", "fz0", "type", "veth", "peer", "name", "fz1", "netns", "peer")
    run("ip", "addr", "add", RELAY_ADDRESS + "/24", "dev", "fz0")
    run("ip", "link", "set", "fz0", "up")
    run("ip", "-n", "peer", "addr", "add", PEER_ADDRESS + "/24", "dev", "fz1")
    run("ip", "-n", "peer", "link", "set", "fz1", "up")
    run("ip", "-n", "peer", "link", "set", "lo", "up")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONFIG)
    with open(os.path.join(work, "avahi.conf"), "w") as f:
        f.write(AVAHI_CONFIG)
    env = dict(os.environ, XDG_CONFIG_HOME=work)  # a token of its own
    listen = [relay_path, "listen", "--port", "0", "--address", RELAY_ADDRESS,
              "--allow", "10.213.0.0/24", "--oscquery", "--oscquery-port", "0"]
    processes = []

    def start(argv, name):
        p = Process(argv, os.path.join(work, name), env)
        processes.append(p)
        return p

    def avahi(name):
        p = start(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                   "--no-proc-title", "-f", os.path.join(work, "avahi.conf")], name)
        if not p.wait_for(r"Server startup complete", 20):
            raise SystemExit("avahi-daemon did not start:\n" + p.text())
        return p

    try:
        lonely = start(listen, "lonely.out")
        m = lonely.wait_for(r"OSCQuery on [\d.]+:(\d+)", 20)
        check(m is not None and "Zeroconf: not announced: avahi-daemon cannot be reached"
              in lonely.text(), "without a system bus: not announced, said in the start line")
        check(m is not None and host_info(int(m.group(1)))["NAME"] == NAME,
              "and OSCQuery is served all the same")
        lonely.stop()

        run("dbus-daemon", "--config-file=" + os.path.join(work, "bus.conf"), "--fork",
            "--nopidfile")
        relay = start(listen + ["--http", "--http-port", "0"], "relay.out")
        check(relay.wait_for(r"not announced yet: avahi-daemon is not running", 20) is not None,
              "without avahi-daemon: waits for it, said once")
        daemon = avahi("avahi1.out")
        check(relay.wait_for(r"Zeroconf: announced as \"" + NAME + "\"", 20) is not None,
              "announced once avahi-daemon runs: " + relay.text().splitlines()[-1])
        text = relay.text()
        osc_port = int(re.search(r"listening on [\d.]+:(\d+)", text).group(1))
        oscquery_port = int(re.search(r"OSCQuery on [\d.]+:(\d+)", text).group(1))
        http_port = re.search(r"HTTP on http://[\d.]+:(\d+)/", text).group(1)
        # A log that is not a terminal never holds the token: asked for.
        token = subprocess.run([relay_path, "token"], env=env, capture_output=True, text=True,
                               timeout=30).stdout.strip()
        ports = {"_osc._udp": osc_port, "_osc._tcp": osc_port,
                 "_oscjson._tcp": oscquery_port, "_http._tcp": int(http_port)}

        browsed = subprocess.run(["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c",
                                  BROWSER, PEER_ADDRESS] + TYPES, capture_output=True,
                                 text=True, timeout=60)
        found = json.loads(browsed.stdout or "[]")
        if not found:
            print(browsed.stderr)
        for type_ in TYPES:
            mine = [s for s in found if s["type"] == type_ and s["name"] == NAME]
            check(len(mine) == 1 and mine[0]["port"] == ports[type_] and
                  RELAY_ADDRESS in mine[0]["addresses"],
                  "the peer finds %s \"%s\" on port %d: %s" % (type_, NAME, ports[type_], mine))
        http = [s for s in found if s["type"] == "_http._tcp"]
        check(len(http) == 1 and http[0]["txt"].get("path") == "/" and
              token not in json.dumps(http[0]), "the HTTP service's TXT: path=/, no token")
        peer_info = subprocess.run(
            ["ip", "netns", "exec", "peer", "/usr/bin/python3", "-c",
             "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], "
             "timeout=5).read().decode())",
             "http://%s:%d/?HOST_INFO" % (RELAY_ADDRESS, oscquery_port)],
            capture_output=True, text=True, timeout=30)
        info = json.loads(peer_info.stdout or "{}")
        check(info.get("NAME") == NAME and info.get("OSC_PORT") == osc_port,
              "HOST_INFO from the peer names the announced name and OSC port: " + str(info))

        twin = start(listen + ["--announce-name", NAME], "twin.out")
        check(twin.wait_for(r"Zeroconf: announced as \"" + NAME + " #2\"", 20) is not None and
              "is taken on the network" in twin.text(),
              "a second relay under the same name: announced as \"%s #2\"" % NAME)
        twin.stop()

        before = len(relay.text())
        daemon.stop()
        check(relay.wait_for(r"avahi-daemon stopped", 20, before) is not None,
              "avahi-daemon stopped: the relay says so")
        check(host_info(oscquery_port)["NAME"] == NAME, "and runs on")
        avahi("avahi2.out")
        check(relay.wait_for(r"Zeroconf: announced as", 20, before) is not None,
              "avahi-daemon back: announced again")
    finally:
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        inside(sys.argv[2])
        print("%d failed" % len(failures))
        return 1 if failures else 0
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: namespaces and avahi-daemon need root")
        return 77
    for tool in ("unshare", "ip", "dbus-daemon", "avahi-daemon"):
        if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None:
            print("missing %s: sh scripts/setup.sh installs it" % tool)
            return 1
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    return subprocess.run(["unshare", "--net", "--mount", "--uts", "--fork", "--kill-child",
                           sys.executable, os.path.abspath(__file__), "--inside",
                           os.path.abspath(sys.argv[1])], timeout=300).returncode


if __name__ == "__main__":
    sys.exit(main())
