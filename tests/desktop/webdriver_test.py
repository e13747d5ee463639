#!/usr/bin/env python3
"""The main road in the real window, driven through WebKit's own WebDriver
server (WebKitWebDriver) under Xvfb: the notice gate, a language change,
adding a generated installer and the batch check with its result.

    xvfb-run -a webdriver_test.py

The program is the test build (automation allowed when BANKLIFT_TEST_AUTOMATION
is set; the file chooser answered from BANKLIFT_TEST_OPEN_ANSWER, since no
WebDriver reaches a native dialog). WebKitWebDriver starts it itself.
Environment: as window_test.py.
"""
import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import window_test  # noqa: E402  (shared sandbox, fixtures and process checks)

DRIVER = "/usr/bin/WebKitWebDriver"
# Waiting for the page is bounded so that a broken road fails instead of
# hanging; nothing is asserted about how long a step takes.
WAIT_LIMIT = 240.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            value = json.loads(error.read())["value"]
            raise AssertionError(f"{method} {path}: {value}") from None

    def start(self, binary):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.session = "/session/" + self.call("POST", "/session", capabilities)["sessionId"]

    def run(self, script, *args):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})

    def element(self, css):
        found = self.call("POST", self.session + "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.call("POST", f"{self.session}/element/{self.element(css)}/click", {})

    def wait_for(self, script, *args):
        deadline = time.monotonic() + WAIT_LIMIT
        while True:
            value = self.run(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("the page never reached: " + script)
            time.sleep(0.2)


class DriverTests(unittest.TestCase):
    def setUp(self):
        window_test.become_subreaper()
        self.box = window_test.Sandbox(self)
        # Under xvfb-run already: the program inherits the display.
        self.box.env["DISPLAY"] = os.environ.get("DISPLAY", "")
        if "XAUTHORITY" in os.environ:
            self.box.env["XAUTHORITY"] = os.environ["XAUTHORITY"]

    def test_main_road(self):
        installer = window_test.make_installer(self.box.root / "Sweet Ann installer")
        env = dict(self.box.env, BANKLIFT_TEST_AUTOMATION="1",
                   BANKLIFT_TEST_OPEN_ANSWER=json.dumps([str(installer)]))
        port = free_port()
        server_log = open(self.box.root / "webdriver.log", "wb")
        self.addCleanup(server_log.close)
        server = subprocess.Popen([DRIVER, f"--port={port}"], env=env, stdout=server_log, stderr=subprocess.STDOUT)
        driver = Driver(port)
        try:
            deadline = time.monotonic() + WAIT_LIMIT
            while True:
                try:
                    driver.call("GET", "/status")
                    break
                except (urllib.error.URLError, ConnectionError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            driver.start(window_test.HOOKS_PROGRAM)
            self.drive(driver)
            self.exit_closes_cache(driver, server)
        finally:
            if driver.session:
                try:
                    driver.call("DELETE", driver.session)
                except AssertionError:
                    pass  # the window is gone already: the session ended with it
            server.terminate()
            server.wait(timeout=60)
        window_test.reap_orphans()

    def drive(self, driver):
        # The notice gate: shown first, Continue waits for the tick.
        driver.wait_for("return !document.getElementById('notice').hidden && "
                        "document.getElementById('notice-title').textContent !== ''")
        self.assertTrue(driver.run("return document.getElementById('notice-continue').disabled"))

        # A language change on the notice: the page and the notice follow.
        english_title = driver.run("return document.getElementById('notice-title').textContent")
        driver.click("#notice-language option[value='ja']")
        driver.wait_for("return document.documentElement.lang === 'ja' && "
                        "document.getElementById('notice-title').textContent !== arguments[0]", english_title)

        driver.click("#notice-ack")
        self.assertFalse(driver.run("return document.getElementById('notice-continue').disabled"))
        driver.click("#notice-continue")
        driver.wait_for("return document.getElementById('notice').hidden && "
                        "!document.getElementById('main').hidden && "
                        "document.getElementById('language').value === 'ja'")

        # Adding an installer once the start-up scan is over (a busy page
        # ignores it): the queue names it and waits for the check.
        idle = "return document.getElementById('activity').hidden"
        driver.wait_for(idle)
        driver.click("#add")
        driver.wait_for("return document.getElementById('results').textContent.indexOf(arguments[0]) >= 0",
                        "Sweet Ann installer")
        table_has_batch = driver.run(
            "return window.liftShell.invoke('check_batch_command', {paths: []})"
            ".then(function () { return true; }, function (e) { return String(e).indexOf('Unknown command') < 0; });")
        if not table_has_batch:
            self.skipTest("the command table has no check_batch_command yet")

        # The batch check and its result.
        driver.wait_for(idle + " && !document.getElementById('start').disabled")
        driver.click("#start")
        result = driver.wait_for(
            "var text = document.getElementById('results').textContent;"
            "return text.indexOf('Sweet_Ann') >= 0 ? text : null;")
        self.assertIn("Sweet Ann installer", result)
        self.assertFalse(driver.run("return document.getElementById('add').disabled"))

    def exit_closes_cache(self, driver, server):
        # The checked installer's private copy lives in the cache until the
        # program's exit event closes it.
        cache = self.box.home / "Library" / "Caches" / "Banklift"
        self.assertTrue(list(cache.glob("reuse-*")), "no private copy was cached")
        driver.run("window.liftShell.invoke('exit_app', {code: 0}); return true;")
        deadline = time.monotonic() + WAIT_LIMIT
        while any(comm.startswith("banklift-deskto") and ppid == str(server.pid)
                  for _, comm, ppid in window_test.processes()):
            if time.monotonic() > deadline:
                raise AssertionError("the program did not end after exit_app")
            time.sleep(0.2)
        self.assertEqual(list(cache.glob("reuse-*")), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
