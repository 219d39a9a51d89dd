"""The relay's remote page in a real browser: headless Chromium driven by
Selenium against the built farcuerelay, at phone widths (360 and 412 px),
with instances of the built module held by the stand-in host.

  remote_page_test.py WLHOST FARCUEIN_WLM FARCUERELAY FARCUESEND [PICTURE.png]

Checks: each button shows its mode; a tap sets a Continuous event and a tap
on the lit one resets it; the pressed look comes at once; a Pulsed button
flashes for at least 250 ms on a pulse taken within a block, whoever set it;
a refused tap says why on its button (--names, no such event, over the rate);
no button moves when an event appears or goes; the chosen order and hidden
buttons outlive a reload; everything is greyed and untappable while the relay
is down and with a wrong token, and the page is live again within 1 s of the
relay coming back; the QR code of the phone link decodes (zbarimg) to a link
that opens the page; without the token the page says how to get one; nothing
scrolls sideways. PICTURE, when given, receives the page at 360 px (for the
guide). The mode and flash checks need the event stream's report fields and
"fired" records: against a relay whose stream has none they are skipped, each
named on a "skip" line.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

wlhost, library, relay, farcuesend = sys.argv[1:5]
picture = sys.argv[5] if len(sys.argv) > 5 else None
failures = []
passed = []
skipped = []
hosts = {}  # event name -> (process, output file)
relays = []
work = tempfile.mkdtemp(prefix="remote_page_")
os.environ["XDG_CONFIG_HOME"] = work  # a token of its own, never the user's
stem = "page_%d_%s" % (os.getpid(), os.urandom(3).hex())
cont_a, cont_b, pulsed, locked = (stem + "_a", stem + "_b", stem + "_p", stem + "_x")
# Names that a plain object's prototype holds: the page keeps its holds by
# name, and must not read these as held.
proto_names = ["__proto__", "constructor"]
RATE = 20  # the relay's --rate: room for the test's taps, a burst of 40 goes over


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    (passed if ok else failures).append(what)


def skip(what, why):
    print("skip " + what + ": " + why, flush=True)
    skipped.append(what)


def stream_reports(page, token):
    """Whether the relay's event stream carries its instances' reports (mode,
    running) and so its "fired" records: the mode and flash checks need them."""
    import http.client
    port = int(page.rsplit(":", 1)[1].strip("/"))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request("GET", "/api/events/stream", headers={"Authorization": "Bearer " + token})
        response = conn.getresponse()
        snapshot = ""
        while "data: " not in snapshot:
            line = response.fp.readline().decode("utf-8", "replace")
            if not line:
                break
            snapshot += line
        return '"running"' in snapshot
    finally:
        conn.close()


def hold(name, mode):
    """An instance holding `name`: mode 1 Continuous, 0 Pulsed taking a set
    within a block (Check Delay 0)."""
    out = os.path.join(work, name + ".out")
    p = subprocess.Popen([wlhost, "run", library, "--realtime", "--seconds", "300",
                          "--rate", "1000", "--block", "10", "--pin", "Event Name=" + name,
                          "--pin", "Mode=%d" % mode, "--pin",
                          "Check Delay=%s" % ("0.01" if mode else "0"),
                          "--pin", "Pulse Width=0.05"],
                         stdout=open(out, "w"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    hosts[name] = (p, out)
    if not wait_for(out, r"Output  0", 60):
        raise SystemExit("wlhost did not start: " + open(out).read())


def end(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()


def wait_for(path, pattern, seconds):
    until_time = time.monotonic() + seconds
    while time.monotonic() < until_time:
        with open(path) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.01)
    return None


def until(condition, seconds):
    end_time = time.monotonic() + seconds
    while time.monotonic() < end_time:
        try:
            if condition():
                return True
        except StaleElementReferenceException:
            pass
        time.sleep(0.01)
    return condition()


def output(name):
    return open(hosts[name][1]).read()


def start_relay(http_port, log, names=None):
    """The relay on a free OSC port and `http_port`, --names leaving out
    `locked`; its page's address once it serves."""
    out = os.path.join(work, log)
    p = subprocess.Popen([relay, "listen", "--port", "0", "--http", "--http-port", str(http_port),
                          "--http-host", "localhost", "--names", names or stem + "_[abpn]*",
                          "--rate", str(RATE)],
                         stdout=open(out, "w"), stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    relays.append((p, out))
    m = wait_for(out, r"HTTP on (http://127\.0\.0\.1:\d+/)", 30)
    if not m:
        raise SystemExit("the relay did not start: " + open(out).read())
    return p, m.group(1)


def page_link(page):
    port = page.rsplit(":", 1)[1].strip("/")
    link = subprocess.run([relay, "link", "127.0.0.1", "--http-port", port],
                          capture_output=True, text=True).stdout.strip()
    return link


driver = None
try:
    for name, mode in ((cont_a, 1), (cont_b, 1), (pulsed, 0), (locked, 1)):
        hold(name, mode)
    for name in proto_names:
        hold(name, 1)
    relay_process, page = start_relay(0, "relay.out")
    link = page_link(page)
    token = link.split("#", 1)[1]
    log_text = open(relays[0][1]).read()
    check(token not in log_text and "farcuerelay link" in log_text,
          "the relay's log (not a terminal) never holds the token")

    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--window-size=360,740",
                 "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                              "/usr/bin/chromedriver"), options=options)
    driver.set_window_size(360, 740)

    # Without the token: how to get one, and nothing to press.
    driver.get(page)
    check(until(lambda: driver.find_element(By.ID, "help").is_displayed(), 2) and
          "farcuerelay link" in driver.find_element(By.ID, "help").text,
          "without the token the page says how to get one")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#events button")) == 0,
          "without the token the page offers nothing to press")

    driver.get(link)
    driver.refresh()  # a new fragment alone does not load the page again
    js = ("var name = arguments[0];"
          "var li = Array.from(document.querySelectorAll('#events li'))"
          ".find(function (li) { return li.dataset.name === name; });")

    def item(name, what):
        return driver.execute_script(js + "return li ? (" + what + ") : null;", name)

    def lit(name):
        return item(name, "li.classList.contains('set')") is True

    def info(name):
        return item(name, "li.querySelector('.info').textContent") or ""

    def tap(name):
        driver.execute_script(js + "li.querySelector('button.tap').click();", name)

    def status():
        return driver.find_element(By.ID, "status").text

    def rects(names):
        return [item(n, "JSON.stringify(li.getBoundingClientRect())") for n in names]

    def taps_off():
        return driver.execute_script(
            "return !document.body.classList.contains('live') &&"
            "Array.from(document.querySelectorAll('button.tap')).every(b => b.disabled);")

    mine = [cont_a, cont_b, pulsed, locked]
    check(until(lambda: all(item(n, "true") for n in mine) and status().startswith("Live"), 5),
          "the page lists the held instances and says it is live")
    for name in proto_names:
        check(until(lambda: item(name, "true"), 3) and
              item(name, "li.querySelector('.holding input').checked") is False,
              "an event named %s is listed and not shown held" % name)
    # The mode on each button and the flash of a pulse come from the
    # stream's report fields and "fired" records: without them (a relay
    # that does not send them yet) those checks are skipped, by name.
    reports = stream_reports(page, token)
    no_reports = "the relay's event stream has no report fields nor fired records"
    if reports:
        check(until(lambda: info(cont_a).startswith("Continuous") and
                    info(pulsed).startswith("Pulsed"), 3),
              "each button shows its mode (%r, %r)" % (info(cont_a), info(pulsed)))
    else:
        skip("each button shows its mode", no_reports)

    # The pressed look at once; a tap sets, a tap on the lit one resets.
    pressed = driver.execute_script(
        js + "var b = li.querySelector('button.tap');"
        "b.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, pointerId: 1,"
        " pointerType: 'touch', isPrimary: true}));"
        "var now = b.classList.contains('pressed');"
        "b.dispatchEvent(new PointerEvent('pointerup', {bubbles: true, pointerId: 1,"
        " pointerType: 'touch', isPrimary: true}));"
        "b.click(); return now;", cont_a)
    check(pressed, "a button looks pressed the moment it is touched")
    check(wait_for(hosts[cont_a][1], r"Output  0 -> 5", 5) is not None and
          until(lambda: lit(cont_a), 2), "a tap sets a Continuous event (its output rises)")
    tap(cont_a)
    check(wait_for(hosts[cont_a][1], r"Output  5 -> 0", 5) is not None and
          until(lambda: not lit(cont_a), 2), "a tap on the lit one resets it")

    # Hold: set while pressed, reset on release.
    driver.execute_script(js + "li.querySelector('.holding input').click();", cont_b)

    def pointer(name, kind):
        driver.execute_script(
            js + "li.querySelector('button.tap').dispatchEvent(new PointerEvent(arguments[1],"
            "{bubbles: true, cancelable: true, pointerId: 1, pointerType: 'touch',"
            " isPrimary: true}));", name, kind)
    pointer(cont_b, "pointerdown")
    check(until(lambda: lit(cont_b), 2), "hold: pressed, the event is set")
    pointer(cont_b, "pointerup")
    check(until(lambda: not lit(cont_b), 2), "hold: released, the event is reset")
    driver.execute_script(js + "li.querySelector('.holding input').click();", cont_b)

    # A Pulsed instance takes a set within a block, between two of the
    # relay's looks: the button flashes all the same, for 250 ms or more,
    # whoever set it.
    if not reports:
        skip("a pulse set by farcuesend flashes its button for 250 ms or more", no_reports)
        skip("a tap on a Pulsed button flashes it", no_reports)
    else:
        driver.execute_script(
            js + "window.flashes = []; new MutationObserver(function () {"
            "  var on = li.classList.contains('fired'), f = window.flashes;"
            "  if (on && (!f.length || f[f.length - 1].off)) f.push({on: performance.now()});"
            "  if (!on && f.length && !f[f.length - 1].off) f[f.length - 1].off = performance.now();"
            "}).observe(li, {attributes: true, attributeFilter: ['class']});", pulsed)
        subprocess.run([farcuesend, pulsed, "s"], check=False)
        check(until(lambda: driver.execute_script(
            "return window.flashes.length > 0 && !!window.flashes[0].off"), 3) and
            driver.execute_script("return window.flashes[0].off - window.flashes[0].on") >= 250,
            "a pulse set by farcuesend flashes its button for 250 ms or more (%s)" %
            driver.execute_script("return JSON.stringify(window.flashes)"))
        tap(pulsed)
        check(until(lambda: driver.execute_script("return window.flashes.length") >= 2, 3),
              "a tap on a Pulsed button flashes it")

    # Refused taps say why on the button.
    tap(locked)
    check(until(lambda: "refused: not allowed by \u2011\u2011names" in info(locked) and
                item(locked, "li.classList.contains('refused')"), 3),
          "a tap refused by --names says so on its button")
    # On the Pulsed button, whose instance takes each confirmed set within a
    # block: on a lit Continuous one each set would wait its whole confirm
    # (there is nothing to take), and the browser's six connections would
    # queue the burst below the rate.
    burst = driver.execute_script(
        js + "for (var i = 0; i < 2 * arguments[1]; i++) li.querySelector('button.tap').click();"
        "return true;", pulsed, RATE)
    check(until(lambda: "over the rate" in info(pulsed), 5),
          "taps over the rate say so on the button (%r)" % info(pulsed))
    time.sleep(1.2)  # the rate's bucket fills again

    # Nothing moves when an event appears or goes: a new one (first by
    # name) joins at the end, a gone one stays greyed in its place.
    before = rects(mine)
    listed = driver.execute_script(
        "return Array.from(document.querySelectorAll('#events li'), li => li.dataset.name)")
    hold(stem + "_0", 1)
    check(until(lambda: item(stem + "_0", "true"), 3), "a new event gets a button")
    # After every button that was there (other programs' events may join
    # after it meanwhile).
    check(driver.execute_script(
        js + "var all = Array.from(li.parentNode.children, x => x.dataset.name);"
        "return arguments[1].every(n => all.indexOf(n) < all.indexOf(name));",
        stem + "_0", listed), "it joins at the end")
    end(hosts[cont_b][0])
    check(until(lambda: item(cont_b, "li.classList.contains('gone')"), 3) and
          item(cont_b, "li.querySelector('button.tap').disabled"),
          "an event gone stays in its place, greyed and untappable")
    after = rects(mine)
    check(after == before, "no button moved at 360 px when events came and went (%s)" % (
        "" if after == before else "%s, then %s" % (before, after)))
    # As if the tap went out just as the event went: the relay's answer.
    driver.execute_script(js + "var b = li.querySelector('button.tap');"
                          "b.disabled = false; b.click();", cont_b)
    check(until(lambda: "no such event" in info(cont_b), 3),
          "a tap on an event gone says so on its button")
    wide = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")
    check(wide[0] <= wide[1], "at 360 px nothing scrolls sideways (%d <= %d)" % tuple(wide))

    driver.set_window_size(412, 800)
    time.sleep(0.2)
    before = rects(mine)
    hold(stem + "_1", 1)
    check(until(lambda: item(stem + "_1", "true"), 3), "another new event gets a button")
    end(hosts[stem + "_0"][0])
    check(until(lambda: item(stem + "_0", "li.classList.contains('gone')"), 3),
          "and another one goes")
    after = rects(mine)
    check(after == before, "no button moved at 412 px when events came and went (%s)" % (
        "" if after == before else "%s, then %s" % (before, after)))
    wide = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")
    check(wide[0] <= wide[1], "at 412 px nothing scrolls sideways (%d <= %d)" % tuple(wide))

    # The user's order and hidden buttons, kept by the browser.
    driver.find_element(By.ID, "arrange").click()
    for twice in range(2):
        driver.execute_script(js + "li.querySelector('.arrange button').click();", pulsed)
    driver.execute_script(js + "li.querySelector('.arrange input').click();", locked)
    driver.find_element(By.ID, "arrange").click()
    driver.refresh()
    check(until(lambda: item(pulsed, "true") and status().startswith("Live"), 5) and
          driver.execute_script(
              "var names = Array.from(document.querySelectorAll('#events li'))"
              ".map(function (li) { return li.dataset.name; });"
              "return names.indexOf(arguments[0]) < names.indexOf(arguments[1]);",
              pulsed, cont_a) and
          item(locked, "getComputedStyle(li).display === 'none'"),
          "after a reload the chosen order and hidden buttons stay")
    driver.set_window_size(360, 740)

    # The relay gone: everything greyed and untappable, the status says
    # what the page does; back, live again within a second.
    subprocess.run([farcuesend, cont_a, "s"], check=False)
    until(lambda: lit(cont_a), 2)
    relay_process.terminate()
    relay_process.wait(10)
    check(until(lambda: "retrying every 0.5 s" in status() and taps_off(), 3),
          "the relay down: every button greyed and untappable, the status says it retries "
          "every 0.5 s (%r)" % status())
    shade = lambda n: item(n, "getComputedStyle(li.querySelector('button.tap')).backgroundColor")
    check(shade(cont_a) == shade(pulsed), "the lit event no longer looks lit")
    http_port = page.rsplit(":", 1)[1].strip("/")
    relay_process, _ = start_relay(http_port, "relay2.out")
    back = time.monotonic()
    live_in = time.monotonic() - back if until(lambda: status().startswith("Live"), 5) else None
    check(live_in is not None and live_in <= 1.0,
          "live again within 1 s of the relay coming back (%s s)" % (
              "never" if live_in is None else "%.2f" % live_in))
    check(until(lambda: lit(cont_a), 2), "and its state is shown again")
    subprocess.run([farcuesend, cont_a, "r"], check=False)

    # A new token: the old page is greyed and says so.
    subprocess.run([relay, "token", "--new"], capture_output=True, check=True)
    relay_process.terminate()
    relay_process.wait(10)
    relay_process, _ = start_relay(http_port, "relay3.out")
    check(until(lambda: "Wrong token" in status() and taps_off(), 3),
          "with a wrong token every button is greyed and the status says so (%r)" % status())

    # The phone link as a QR code: it decodes to a link that opens the page.
    link = page_link(page)
    driver.get(link.replace("/#", "/?phone#"))
    driver.refresh()
    shot = os.path.join(work, "qr.png")
    decoded = ""
    if until(lambda: driver.execute_script("return !!document.querySelector('#qr svg')"), 5):
        driver.save_screenshot(shot)
        decoded = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True,
                                 text=True).stdout.strip()
    token = link.split("#", 1)[1]
    check(decoded == "http://localhost:%s/#%s" % (http_port, token),
          "the QR code decodes to the phone link (%r)" % decoded)
    if decoded:
        driver.get(decoded)
        driver.refresh()
        check(until(lambda: status().startswith("Live") and item(cont_a, "true"), 5),
              "the decoded link opens the live page")

    if picture:
        # The guide's picture: a phone's view (overlay scroll bars), events
        # with a show's names.
        relay_process.terminate()
        relay_process.wait(10)
        show = ["GO", "Stage Left", "Lights", "Haze"]
        for name, mode in zip(show, (0, 1, 1, 1)):
            hold(name, mode)
        relay_process, _ = start_relay(http_port, "relay4.out", names="*")
        phone = webdriver.ChromeOptions()
        for flag in options.arguments:
            if not flag.startswith("--user-data-dir"):
                phone.add_argument(flag)
        phone.add_argument("--user-data-dir=" + os.path.join(work, "phone"))
        phone.binary_location = options.binary_location
        phone.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": 360, "height": 560, "pixelRatio": 1}})
        driver.quit()
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or
                                                  "/usr/bin/chromedriver"), options=phone)
        driver.get(link)
        driver.refresh()
        until(lambda: status().startswith("Live") and all(item(n, "true") for n in show), 5)
        driver.execute_script("var show = arguments[0];"
                              "document.querySelectorAll('#events li').forEach(function (li) {"
                              " if (show.indexOf(li.dataset.name) < 0) li.remove(); });", show)
        # A phone opens the page by the network's address: no Phone button.
        driver.execute_script("document.getElementById('phone-open').hidden = true;")
        subprocess.run([farcuesend, "Stage Left", "s"], check=False)
        until(lambda: lit("Stage Left"), 2)
        time.sleep(0.3)
        driver.save_screenshot(picture)
        subprocess.run([farcuesend, "Stage Left", "r"], check=False)
finally:
    if failures:
        for p, out in relays:
            print("the relay's log (%s):\n%s" % (out, open(out).read()))
    if driver is not None:
        driver.quit()
    for p, out in relays:
        end(p)
    for p, out in hosts.values():
        end(p)
    shutil.rmtree(work, ignore_errors=True)

print("%d passed, %d failed, %d skipped" % (len(passed), len(failures), len(skipped)))
sys.exit(1 if failures else 0)
