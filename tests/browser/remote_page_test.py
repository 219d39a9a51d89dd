"""The relay's remote page in a real browser: headless Chromium driven by
Selenium against the built farcuerelay, with two Continuous instances of the
built module held by the stand-in host.

  remote_page_test.py WLHOST FARCUEIN_WLM FARCUERELAY FARCUESEND [PICTURE.png]

Checks: the page lists the instances (two named as a plain object's
prototype properties, which are not shown held); a tap sets one (its output rises in
wlhost); a set by farcuesend lights its button within 0.5 s; "hold" sets while
pressed and resets on release; the page without the token shows how to get
one and offers nothing to press; at 360 px wide nothing scrolls sideways.
PICTURE, when given, receives the page at 360 px (for the guide).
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
from selenium.common.exceptions import (ElementClickInterceptedException,
                                        StaleElementReferenceException)
from selenium.webdriver.common.by import By

wlhost, library, relay, farcuesend = sys.argv[1:5]
picture = sys.argv[5] if len(sys.argv) > 5 else None
failures = []
passed = []
processes = []
work = tempfile.mkdtemp(prefix="remote_page_")
os.environ["XDG_CONFIG_HOME"] = work  # a token of its own, never the user's
stem = "page_%d_%s" % (os.getpid(), os.urandom(3).hex())
names = [stem + "_a", stem + "_b"]
# Names that a plain object's prototype holds: the page keeps its holds by
# name, and must not read these as held.
names += ["__proto__", "constructor"]


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    (passed if ok else failures).append(what)


def start(argv, out):
    f = open(out, "w")
    p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    processes.append(p)
    return p


def wait_for(path, pattern, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        with open(path) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.02)
    return None


def until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if condition():
                return True
        except StaleElementReferenceException:
            pass
        time.sleep(0.01)
    return condition()


driver = None
try:
    hosts = []
    for name in names:
        out = os.path.join(work, name + ".out")
        start([wlhost, "run", library, "--realtime", "--seconds", "300", "--rate", "1000",
               "--block", "10", "--pin", "Event Name=" + name, "--pin", "Mode=1",
               "--pin", "Check Delay=0.01"], out)
        hosts.append(out)
    for out in hosts:
        if not wait_for(out, r"Output  0", 60):
            raise SystemExit("wlhost did not start: " + open(out).read())
    relay_out = os.path.join(work, "relay.out")
    start([relay, "listen", "--port", "0", "--http", "--http-port", "0"], relay_out)
    m = wait_for(relay_out, r"(http://127\.0\.0\.1:\d+/)#([0-9a-f]+)", 30)
    if not m:
        raise SystemExit("the relay did not start: " + open(relay_out).read())
    page, token = m.group(1), m.group(2)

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
    time.sleep(0.5)
    help_shown = driver.find_element(By.ID, "help").is_displayed()
    check(help_shown and "farcuerelay token" in driver.find_element(By.ID, "help").text,
          "without the token the page says how to get one")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#events button")) == 0,
          "without the token the page offers nothing to press")

    driver.get(page + "#" + token)
    driver.refresh()  # a new fragment alone does not load the page again

    # Looked up afresh each time in one script: the page replaces its list
    # while it loads, which leaves elements found earlier stale.
    def item(name):
        return driver.execute_script(
            "var name = arguments[0];"
            "return Array.from(document.querySelectorAll('#events li'))"
            ".find(function (li) { return li.dataset.name === name; }) || null", name)

    def lit(name):
        return driver.execute_script(
            "var name = arguments[0];"
            "var li = Array.from(document.querySelectorAll('#events li'))"
            ".find(function (li) { return li.dataset.name === name; });"
            "return !!li && li.classList.contains('set');", name)

    check(until(lambda: all(item(n) is not None for n in names), 5),
          "the page lists every held instance")
    for name in names[2:]:
        box = item(name).find_element(By.CSS_SELECTOR, "input[type=checkbox]")
        check(not box.is_selected(), "an event named %s is not shown held" % name)

    # A tap sets the event: the instance's output rises.
    # A real click; when a neighbour that just appeared is hit instead (the
    # driver refuses that click), again.
    for attempt in range(5):
        try:
            item(names[0]).find_element(By.TAG_NAME, "button").click()
            break
        except (ElementClickInterceptedException, StaleElementReferenceException):
            time.sleep(0.05)
    check(wait_for(hosts[0], r"Output  0 -> 5", 5) is not None,
          "a tap sets the instance (its output rises in wlhost)")
    check(until(lambda: lit(names[0]), 2), "the tapped button lights")
    subprocess.run([farcuesend, names[0], "r"], check=False)

    # A set from elsewhere lights the button within 0.5 s.
    started = time.monotonic()
    subprocess.run([farcuesend, names[1], "s"], check=False)
    lit_in = time.monotonic() - started if until(lambda: lit(names[1]), 2) else None
    check(lit_in is not None and lit_in <= 0.5,
          "a set by farcuesend lights its button within 0.5 s (%s s)" % (
              "never" if lit_in is None else "%.3f" % lit_in))
    subprocess.run([farcuesend, names[1], "r"], check=False)
    check(until(lambda: not lit(names[1]), 2), "a reset darkens it")

    # Hold: set while pressed, reset on release.
    check(until(lambda: not lit(names[0]), 2), "the tapped event was reset")
    item(names[0]).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
    # The press and the release go to the button itself: other programs'
    # events coming and going move the buttons, and a pointer aimed at a
    # place could press a neighbour.
    def pointer(kind):
        driver.execute_script(
            "var name = arguments[0];"
            "var li = Array.from(document.querySelectorAll('#events li'))"
            ".find(function (li) { return li.dataset.name === name; });"
            "li.querySelector('button').dispatchEvent(new PointerEvent(arguments[1],"
            "{ bubbles: true, cancelable: true, pointerId: 1, pointerType: 'touch',"
            "isPrimary: true }));", names[0], kind)

    pointer("pointerdown")
    check(until(lambda: lit(names[0]), 2), "hold: pressed, the event is set")
    time.sleep(0.3)
    check(lit(names[0]), "hold: still set while pressed")
    pointer("pointerup")
    check(until(lambda: not lit(names[0]), 2), "hold: released, the event is reset")

    # A narrow phone: nothing wider than the screen.
    wide = driver.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")
    check(wide[0] <= wide[1], "at 360 px nothing scrolls sideways (%d <= %d)" % tuple(wide))
    # The relay gone: the page says so; back on the same port: it recovers
    # by itself and a tap works again.
    relay_process = processes[len(names)]
    relay_process.terminate()
    relay_process.wait(10)
    status = lambda: driver.find_element(By.ID, "status").text
    check(until(lambda: "unreachable" in status(), 5), "the page shows the relay unreachable")
    http_port = page.rsplit(":", 1)[1].strip("/")
    start([relay, "listen", "--port", "0", "--http", "--http-port", http_port],
          os.path.join(work, "relay2.out"))
    check(until(lambda: status() == "live", 10), "the page reconnects by itself")
    rises = open(hosts[1]).read().count("Output  0 -> 5")
    for attempt in range(5):
        try:
            item(names[1]).find_element(By.TAG_NAME, "button").click()
            break
        except (ElementClickInterceptedException, StaleElementReferenceException):
            time.sleep(0.05)
    check(until(lambda: open(hosts[1]).read().count("Output  0 -> 5") > rises, 5),
          "after that a tap sets again (the output rises once more)")
    subprocess.run([farcuesend, names[1], "r"], check=False)
    check(until(lambda: not lit(names[1]), 2), "and the stream follows again")

    if picture:
        subprocess.run([farcuesend, names[1], "s"], check=False)
        until(lambda: lit(names[1]), 2)
        driver.save_screenshot(picture)
        subprocess.run([farcuesend, names[1], "r"], check=False)
finally:
    if failures and os.path.exists(os.path.join(work, "relay.out")):
        print("the relay's log:\n" + open(os.path.join(work, "relay.out")).read())
    if driver is not None:
        driver.quit()
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)

print("%d passed, %d failed" % (len(passed), len(failures)))
sys.exit(1 if failures else 0)
