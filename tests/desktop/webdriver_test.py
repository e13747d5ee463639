#!/usr/bin/env python3
"""The real window driven through WebKit's own WebDriver server
(WebKitWebDriver) under an X server of the test's own: the main road (the notice gate, a language
change, adding a generated installer, the batch check with its result, the
modal dialog by keyboard, and the exit that removes the check's folders),
the end of a program whose batch hangs when two stop signals arrive, and
the next start after such an end, which removes what it left.

    webdriver_test.py TEST_NAME...

The program is the test build (automation allowed when BANKLIFT_TEST_AUTOMATION
is set; the file chooser answered from BANKLIFT_TEST_OPEN_ANSWER, since no
WebDriver reaches a native dialog). WebKitWebDriver starts it itself.
Environment: as window_test.py.
"""
import json
import os
import signal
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

    def keys(self, *strokes):
        """Presses each stroke in turn; a stroke is one key, or a tuple of
        keys held together (modifier first)."""
        actions = []
        for stroke in strokes:
            held = stroke if isinstance(stroke, tuple) else (stroke,)
            actions += [{"type": "keyDown", "value": k} for k in held]
            actions += [{"type": "keyUp", "value": k} for k in reversed(held)]
        self.call("POST", self.session + "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def wait_for(self, script, *args):
        return wait_until(lambda: self.run(script, *args), "the page reaches: " + script)


def wait_until(condition, what):
    """Polls a condition, bounded so that a fault fails the test."""
    deadline = time.monotonic() + WAIT_LIMIT
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.1)


def wchan(pid, tid):
    """Where a thread waits in the kernel ("" when it is gone)."""
    try:
        return Path(f"/proc/{pid}/task/{tid}/wchan").read_text()
    except OSError:
        return ""


def threads(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def ended(pid):
    """Gone, or a zombie until its parent reaps it."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def skip_without_fuse(test):
    """Skips the test, saying why, where no FUSE mount can be made."""
    if not Path("/dev/fuse").exists():
        test.skipTest("/dev/fuse is missing: FUSE mounts are impossible here")
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        test.skipTest("/dev/fuse is not open to this user: FUSE mounts are impossible here")


def all_threads_ended(pid):
    """Ended, and no thread of it still on its way out: the process's open
    files (and so its locks) go with the last of them."""
    return ended(pid) and threads(pid) in ([], [str(pid)])


def holders(paths):
    """Processes that hold any of the paths open (for a failure's message)."""
    wanted = {str(p) for p in paths}
    found = []
    for pid, comm, _ in window_test.processes():
        try:
            links = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError:
            continue
        found += [(pid, comm, link) for link in links if link in wanted]
    return found


class DriverTests(unittest.TestCase):
    def setUp(self):
        window_test.become_subreaper()
        self.box = window_test.Sandbox(self)
        # The driver server and the program it starts use the sandbox's display.
        self.box.env = self.box.display_env()

    def start_program(self, open_answer, extra_env=None):
        """WebKitWebDriver and a session on the test program, which it starts;
        the file chooser answers `open_answer`. Ends both at clean-up."""
        env = dict(self.box.env, BANKLIFT_TEST_AUTOMATION="1", BANKLIFT_TEST_OPEN_ANSWER=json.dumps(open_answer))
        env.update(extra_env or {})
        port = free_port()
        server_log = open(self.box.root / f"webdriver-{port}.log", "wb")
        self.addCleanup(server_log.close)
        server = subprocess.Popen([DRIVER, f"--port={port}"], env=env, stdout=server_log, stderr=subprocess.STDOUT)
        driver = Driver(port)

        def stop():
            if driver.session:
                try:
                    driver.call("DELETE", driver.session)
                except (AssertionError, OSError):
                    pass  # the window is gone already: the session ended with it
            server.terminate()
            server.wait(timeout=60)
            window_test.reap_orphans()
        self.addCleanup(stop)

        def answering():
            try:
                driver.call("GET", "/status")
                return True
            except (urllib.error.URLError, ConnectionError):
                return False
        wait_until(answering, "WebKitWebDriver answers")
        driver.start(window_test.HOOKS_PROGRAM)
        return driver, server

    def program_of(self, server):
        found = [int(pid) for pid, comm, ppid in window_test.processes()
                 if comm.startswith("banklift-deskto") and ppid == str(server.pid)]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def pass_notice(self, driver):
        driver.wait_for("return !document.getElementById('notice').hidden && "
                        "document.getElementById('notice-title').textContent !== ''")
        driver.click("#notice-ack")
        driver.click("#notice-continue")
        driver.wait_for("return !document.getElementById('main').hidden && "
                        "document.getElementById('activity').hidden")

    def test_main_road(self):
        installer = window_test.make_installer(self.box.root / "Sweet Ann installer")
        driver, server = self.start_program([str(installer)])
        self.drive(driver)
        self.modal_by_keyboard(driver)
        self.exit_removes_folders(driver, server)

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

        # The batch check and its result.
        driver.wait_for(idle + " && !document.getElementById('start').disabled")
        driver.click("#start")
        result = driver.wait_for(
            "var text = document.getElementById('results').textContent;"
            "return text.indexOf('Sweet_Ann') >= 0 ? text : null;")
        self.assertIn("Sweet Ann installer", result)
        self.assertFalse(driver.run("return document.getElementById('add').disabled"))

    def modal_by_keyboard(self, driver):
        # "Edit list" opened from the keyboard: the focus moves into the
        # dialog, Tab and Shift+Tab stay inside, Escape closes it and the
        # focus returns to the button.
        focus = ("var n = document.activeElement;"
                 "return (document.getElementById('modal').contains(n) ? 'modal ' : 'behind ') + (n.id || n.textContent);")
        driver.run("document.getElementById('queue').focus(); return true;")
        driver.keys("\ue007")  # Enter
        driver.wait_for("return !document.getElementById('modal').hidden && "
                        "document.getElementById('modal').contains(document.activeElement)")
        seen = []
        for stroke in ["\ue004"] * 4 + [("\ue008", "\ue004")] * 4:  # Tab, then Shift+Tab
            driver.keys(stroke)
            seen.append(driver.run(focus))
        self.assertTrue(all(place.startswith("modal ") for place in seen), seen)
        self.assertEqual(len(set(seen[:3])), 3, seen)  # three controls, visited in turn
        driver.keys("\ue00c")  # Escape
        driver.wait_for("return document.getElementById('modal').hidden")
        self.assertEqual(driver.run(focus), "behind queue")
        self.assertEqual(driver.run("return state.busy"), False, "a key reached a button behind the dialog")

    def exit_removes_folders(self, driver, server):
        # The checked installer's private copy and the batch's folder live in
        # the cache until the program's exit event removes them.
        cache = self.box.home / "Library" / "Caches" / "Banklift"
        self.assertTrue(list(cache.glob("reuse-*")), "no private copy was cached")
        self.assertEqual(len(list(cache.glob("batch-*"))), 1, "the check left no batch folder")
        program = self.program_of(server)
        # The exit is asked for once the script has answered; a program that
        # still ends before the answer reaches the driver loses it, and only
        # the end counts.
        try:
            driver.run("setTimeout(() => window.liftShell.invoke('exit_app', {code: 0})); return true;")
            lost = ""
        except AssertionError as error:
            lost = f" (the script's answer was lost: {error})"
        wait_until(lambda: ended(program), "the program ends after exit_app" + lost)
        self.assertEqual(list(cache.glob("reuse-*")), [])
        self.assertEqual(list(cache.glob("batch-*")), [])

    def test_second_signal_ends_a_hanging_batch(self):
        # The installer lies on a FUSE mount whose server is stopped: the
        # batch hangs in the kernel while it holds the check cache, where no
        # cancellation reaches it. The first SIGTERM asks for the usual exit,
        # which waits for the cache; the second must end the program at once.
        skip_without_fuse(self)
        window_test.make_installer(self.box.root / "installer", iso="disc.iso")
        mount = self.box.root / "disc"
        mount.mkdir()
        fuse = subprocess.Popen(["/usr/bin/fuseiso", "-n", str(self.box.root / "disc.iso"), str(mount), "-f"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def unmount():
            fuse.send_signal(signal.SIGCONT)
            subprocess.run(["fusermount", "-u", "-z", str(mount)], capture_output=True)
            fuse.terminate()
            fuse.wait(timeout=60)
        self.addCleanup(unmount)
        wait_until(lambda: f" {mount} " in Path("/proc/self/mountinfo").read_text(), "the image is mounted")

        driver, server = self.start_program([str(mount)])
        # Clean-up runs last first: the file system answers again before the
        # driver and the program are ended.
        self.addCleanup(fuse.send_signal, signal.SIGCONT)
        self.pass_notice(driver)
        driver.click("#add")
        driver.wait_for("return state.selectedPaths.length === 1")
        fuse.send_signal(signal.SIGSTOP)
        driver.click("#start")
        program = self.program_of(server)
        # The kernel waits for the file system's answer in request_wait_answer.
        wait_until(lambda: any(w == "request_wait_answer" or "fuse" in w
                               for w in (wchan(program, tid) for tid in threads(program))),
                   "the batch waits for the stopped file system")

        os.kill(program, signal.SIGTERM)
        wait_until(lambda: "futex" in wchan(program, program), "the exit waits for the check cache")
        self.assertFalse(ended(program))
        os.kill(program, signal.SIGTERM)
        wait_until(lambda: ended(program), "the program ends on the second signal")

        # The program's web and network processes, handed to this process
        # when it ended, follow it (the driver server is no helper of it).
        def helpers_gone():
            window_test.reap_orphans()
            return not [pid for pid, comm in window_test.webkit_children() if comm != "WebKitWebDriver"]
        wait_until(helpers_gone, "WebKit's helper processes end with the program")

    def check_one(self, driver):
        """Adds the installer the file chooser answers and starts the check."""
        self.pass_notice(driver)
        driver.click("#add")
        driver.wait_for("return state.selectedPaths.length === 1")
        driver.click("#start")

    def test_next_start_sweeps_what_a_forced_end_left(self):
        # A batch check ended by two stop signals (the second ends the program
        # at once, as a crash or Force Quit would) leaves its batch, turn and
        # staging folders in the cache, and its work folder with the image
        # still mounted among the temporary files. The next start removes all
        # of it and detaches the image, while a second copy of the program
        # that still runs keeps its own folders. Folders of those names
        # without the proof of use are never touched.
        skip_without_fuse(self)
        temp = self.box.root / "tmp"
        temp.mkdir()
        self.box.env["TMPDIR"] = str(temp)
        window_test.make_installer(self.box.root / "installer", iso="disc.iso")
        iso = self.box.root / "disc.iso"
        cache = self.box.home / "Library" / "Caches" / "Banklift"

        def mounted_in(folder):
            return [line for line in Path("/proc/self/mountinfo").read_text().splitlines() if f" {folder}/" in line]

        def unmount_all():
            for line in mounted_in(temp):
                subprocess.run(["fusermount", "-u", "-z", line.split()[4]], capture_output=True)
        self.addCleanup(unmount_all)

        # The copy that keeps running: its check is done, its folders held.
        keeper, keeper_server = self.start_program([str(iso)])
        keeper_program = self.program_of(keeper_server)
        self.check_one(keeper)
        keeper.wait_for("return document.getElementById('results').textContent.indexOf('Sweet_Ann') >= 0 "
                        "&& document.getElementById('activity').hidden")
        kept = sorted(p.name for p in cache.iterdir())
        self.assertEqual([n.split("-")[0] for n in kept if not n.startswith(".")], ["batch", "reuse"], kept)
        self.assertEqual(list(temp.iterdir()), [])

        # The copy that is forced to end, in the middle of its check: the
        # extractor blocks once the image is mounted and copied.
        marker = self.box.root / "extractor-pid"
        extractor = self.box.root / "unshield"
        extractor.write_text(f"#!/bin/sh\necho $$ > '{marker}.tmp' && mv '{marker}.tmp' '{marker}'\nexec sleep 600\n")
        extractor.chmod(0o700)
        logs = self.box.home / "Library" / "Logs" / "Banklift"
        earlier_logs = set(logs.iterdir())
        doomed, server = self.start_program([str(iso)], {"BANKLIFT_UNSHIELD": str(extractor)})
        self.check_one(doomed)
        wait_until(marker.exists, "the doomed copy's check reaches the extractor")
        program = self.program_of(server)
        tool = int(marker.read_text())
        work = [p for p in temp.iterdir() if p.name.startswith("banklift-check-")]
        self.assertEqual(len(work), 1, work)

        # The image is held open here, so the check's detach keeps failing:
        # the first signal stops the extractor and the exit then waits for
        # the check, which waits between its detach attempts; the second
        # signal ends the program at once, every folder still in place.
        holder = os.open(work[0] / "iso", os.O_RDONLY)
        try:
            os.kill(program, signal.SIGTERM)
            wait_until(lambda: any(list(folder.glob("*-unmount.txt"))
                                   for folder in set(logs.iterdir()) - earlier_logs),
                       "the check's detach meets the busy image")
            self.assertFalse(ended(program))
            os.kill(program, signal.SIGTERM)
            wait_until(lambda: all_threads_ended(program), "the program ends on the second signal")
        finally:
            os.close(holder)
        wait_until(lambda: ended(tool), "the extractor ends with the program")

        left = sorted(p.name for p in cache.iterdir() if p.name not in kept)
        self.assertEqual(sorted({n.lstrip(".").split("-")[0] for n in left}), ["batch", "package", "reuse"], left)
        self.assertEqual(len(left), 6, left)  # three folders, each with its proof
        self.assertEqual(sorted(p.name for p in temp.iterdir()), sorted([work[0].name, f".{work[0].name}.lock"]))
        self.assertTrue(os.path.ismount(work[0] / "iso"))
        (cache / "batch-Old123").mkdir()
        (cache / "batch-Old123" / "manifest.json").write_text("{}")
        (temp / "banklift-check-Old123").mkdir()

        # The next start: a plain window, ended by a stop signal once the
        # dead copy's folders are gone.
        following = subprocess.Popen([window_test.PROGRAM, "--preview", "en"], env=self.box.env, cwd=self.box.root,
                                     stderr=subprocess.PIPE)
        try:
            seen = window_test.read_lines_until(following.stderr, lambda line: "ui: bootstrap ok" in line, 120)
            expected_cache = sorted(kept + ["batch-Old123"])
            try:
                wait_until(lambda: sorted(p.name for p in cache.iterdir()) == expected_cache and not mounted_in(temp),
                           "the next start removes the dead copy's folders")
            except AssertionError as failure:
                proofs = list(cache.glob(".*.lock")) + list(temp.glob(".*.lock"))
                raise AssertionError(f"{failure}: cache {sorted(p.name for p in cache.iterdir())}, temporary files "
                                     f"{sorted(p.name for p in temp.rglob('*'))}, mounts {mounted_in(temp)}, "
                                     f"proofs held by {holders(proofs)}, the running copy ended: "
                                     f"{ended(keeper_program)}; "
                                     + "".join(p.read_text(errors="replace")[-3000:]
                                               for p in self.box.root.glob("webdriver-*.log"))) from None
            self.assertEqual(sorted(p.name for p in temp.iterdir()), ["banklift-check-Old123"])
            following.send_signal(signal.SIGTERM)
            rest = window_test.read_lines_until(following.stderr, lambda line: False, 120)
            self.assertEqual(following.wait(timeout=120), 143, seen + rest)
        finally:
            if following.poll() is None:
                following.kill()
                following.wait()
        self.assertEqual(sorted(p.name for p in cache.iterdir()), expected_cache)
        # The running copy still installs from its batch folder.
        manifest = keeper.run("return state.lastPackage && state.lastPackage.manifest")
        self.assertTrue(manifest and Path(manifest).is_file(), manifest)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
