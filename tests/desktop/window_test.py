#!/usr/bin/env python3
"""The desktop program as a real process: the window under an X server of
the test's own (smoke run, preview screenshots, the file chooser's language,
no display) and the two modes without a window (installer check report,
privileged operation).

    window_test.py TEST_NAME...      (unittest names, e.g. WindowTests.test_smoke_run)

Environment (set by ctest): BANKLIFT_DESKTOP (the program),
BANKLIFT_DESKTOP_HOOKS (the same program with the test-only snapshot and chooser hooks),
BANKLIFT_MAKE_MEDIA (the fixture generator), BANKLIFT_DESKTOP_ARTIFACTS
(where screenshots are kept).
"""
import ctypes
import gettext
import json
import os
import re
import secrets
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

PROGRAM = os.environ.get("BANKLIFT_DESKTOP", "")
HOOKS_PROGRAM = os.environ.get("BANKLIFT_DESKTOP_HOOKS", "")
MAKE_MEDIA = os.environ.get("BANKLIFT_MAKE_MEDIA", "")
ARTIFACTS = Path(os.environ.get("BANKLIFT_DESKTOP_ARTIFACTS", "desktop-artifacts"))

LANGUAGES = ["zh-CN", "ja", "ko", "en", "es", "pt-BR"]
SMOKE_MEMBERS = [
    "frozen", "startup_language", "startup_document_language", "scan_completed", "layout_fits",
    "notice_layout_and_language_checks", "component_layout_fits", "component_download_labels",
    "component_primary_labels", "component_downloads_collapsed", "component_expanded_layout_fits",
    "legacy_tools_layout_fits", "update_notice_layout_fits", "update_notice_hidden_at_start", "update_entry_label",
    "update_auto_label", "update_auto_checked", "windows_guide_visible", "components_entry_visible", "version_text",
    "windows_v2", "windows_v2_warning_visible", "windows_privilege_warning_visible", "windows_voice_refs", "windows",
    "windows_authorizer", "windows_authorizer_entry_enabled", "windows_flow_enabled",
    "windows_install_waits_for_selection", "windows_artwork_absent_before_check", "windows_artwork_row_checks",
    "windows_refs_warning_visible", "environment", "macos_authorizers", "implementation",
]
# Per-language members whose every value must be true on this platform.
FITS = ["layout_fits", "notice_layout_and_language_checks", "component_layout_fits", "component_downloads_collapsed",
        "component_expanded_layout_fits", "legacy_tools_layout_fits", "update_notice_layout_fits"]
PER_LANGUAGE = FITS + ["component_download_labels", "component_primary_labels"]
ANN_ID = "BDEN8AP2FLTKTDBA"
STRINGS = Path(__file__).resolve().parents[2] / "liftcore" / "data" / "strings"
PR_SET_CHILD_SUBREAPER = 36
XVFB = "/usr/bin/Xvfb"
XAUTH = "/usr/bin/xauth"
# Starting an X server takes well under a second; the bound only turns a
# server that never starts into a failure instead of a hang.
XVFB_START_LIMIT = 120


def become_subreaper():
    """Orphans of the program (WebKit helpers it failed to wait for) are
    handed to this process, where the tests can see them."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def processes():
    """(pid, command name, parent pid) of every process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = stat[stat.rindex(")") + 2:].split()[1]
        found.append((entry, comm, ppid))
    return found


def webkit_children():
    """WebKit processes whose parent is this process."""
    me = str(os.getpid())
    return [(pid, comm) for pid, comm, ppid in processes() if ppid == me and comm.startswith("WebKit")]


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_until_delivered(pid, number, seconds=30):
    """Waits until the signal sent to the process is no longer pending there
    (or the process is gone)."""
    deadline = time.monotonic() + seconds
    bit = 1 << (number - 1)
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status", encoding="ascii") as status:
                pending = [int(line.split()[1], 16) for line in status if line.startswith(("SigPnd:", "ShdPnd:"))]
        except FileNotFoundError:
            return
        if not any(mask & bit for mask in pending):
            return
        time.sleep(0.005)
    raise AssertionError(f"signal {number} still pending after {seconds} s")


def read_lines_until(stream, stop, seconds):
    """Lines of a child's pipe up to the first for which stop() holds, or to
    its end; a child that neither prints it nor ends fails the test after
    `seconds` instead of hanging it."""
    deadline = time.monotonic() + seconds
    lines, pending = [], b""
    fd = stream.fileno()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no end of output within {seconds} s: {lines}")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            if pending:
                lines.append(pending.decode("utf-8", "replace"))
            return lines
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace"))
            if stop(lines[-1]):
                return lines


def png_size(path):
    data = Path(path).read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    return struct.unpack(">II", data[16:24])


class Display:
    """An X server of the test's own: Xvfb on a display number it picks and
    reports itself (so parallel tests never race for one), open only to the
    holders of its cookie, ended by the test's clean-up. The programs run
    directly under it, so a test reads their own exit status, never that of
    a wrapper and its clean-up."""

    def __init__(self, test, folder):
        # The server takes every cookie of its file, whatever display an
        # entry names; the entry its clients look up is added once the
        # number is known.
        self.authority = Path(folder) / "xauthority"
        cookie = secrets.token_hex(16)
        self.add_cookie(":0", cookie)
        read_end, write_end = os.pipe()
        self.log = open(Path(folder) / "xvfb.log", "wb")
        test.addCleanup(self.log.close)
        self.server = subprocess.Popen([XVFB, "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                        "-nolisten", "tcp", "-auth", str(self.authority)], pass_fds=(write_end,),
                                       stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        os.close(write_end)
        test.addCleanup(self.stop)
        # The number is written once the server accepts connections.
        with os.fdopen(read_end, "rb", buffering=0) as numbers:
            number = read_lines_until(numbers, lambda line: True, XVFB_START_LIMIT)
        if not number or not number[0].strip().isdigit():
            raise AssertionError(f"Xvfb did not start: {number}, see {self.log.name}")
        self.name = ":" + number[0].strip()
        self.add_cookie(self.name, cookie)

    def add_cookie(self, display, cookie):
        subprocess.run([XAUTH, "-q", "-f", str(self.authority), "add", display, ".", cookie], check=True,
                       capture_output=True, timeout=60)

    def stop(self):
        self.server.terminate()
        self.server.wait(timeout=60)


class Sandbox:
    """A home, a cache folder and an environment of its own for one run, and
    an X server when a run needs one."""

    def __init__(self, test):
        self.root = Path(tempfile.mkdtemp(prefix="banklift-desktop-"))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.home = self.root / "home"
        self.home.mkdir()
        self.env = {k: v for k, v in os.environ.items() if k not in ("BANK_LIFT_UPDATE_MANIFEST", "DISPLAY",
                                                                      "WAYLAND_DISPLAY", "XAUTHORITY")}
        self.env.update({"HOME": str(self.home), "XDG_CACHE_HOME": str(self.root / "cache"),
                         "XDG_CONFIG_HOME": str(self.root / "config"), "XDG_DATA_HOME": str(self.root / "data"),
                         "LANG": "C.UTF-8"})
        self.test = test
        self.display = None

    def display_env(self, extra_env=None):
        """The environment with this sandbox's X server (started on first use)."""
        if self.display is None:
            self.display = Display(self.test, self.root)
        env = dict(self.env, DISPLAY=self.display.name, XAUTHORITY=str(self.display.authority))
        env.update(extra_env or {})
        return env

    def run(self, argv, display=True, extra_env=None, timeout=300):
        if display:
            env = self.display_env(extra_env)
        else:
            env = dict(self.env)
            env.update(extra_env or {})
        return subprocess.run(argv, env=env, cwd=self.root, capture_output=True, timeout=timeout)


class WindowTests(unittest.TestCase):
    def setUp(self):
        become_subreaper()
        self.box = Sandbox(self)

    def assert_nothing_left(self):
        reap_orphans()
        self.assertEqual(webkit_children(), [], "WebKit helper processes outlived the program")

    def test_smoke_run(self):
        report = self.box.root / "out" / "smoke.json"
        report.parent.mkdir()
        run = self.box.run([PROGRAM, "--smoke-report", str(report)])
        stderr = run.stderr.decode("utf-8", "replace")
        self.assertEqual(run.returncode, 0, stderr)
        self.assert_nothing_left()

        text = report.read_text(encoding="utf-8")
        self.assertFalse(text.endswith("\n"))
        self.assertTrue(text.startswith('{\n  "frozen": true,\n'), text[:80])
        value = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        keys = [k for k, _ in value]
        members = dict(value)
        expected = list(SMOKE_MEMBERS)
        if members["scan_completed"] and "windows_authorizer" not in keys:
            expected.remove("windows_authorizer")  # a macOS scan has no such member
        self.assertEqual(keys, expected)
        for name in PER_LANGUAGE:
            self.assertEqual([code for code, _ in members[name]], LANGUAGES, name)
        for name in FITS:
            self.assertEqual(dict(members[name]), {code: True for code in LANGUAGES}, name)
        self.assertEqual(members["windows_artwork_row_checks"], [])
        self.assertIsNone(members["windows"])
        self.assertIs(members["frozen"], True)
        self.assertEqual(dict(members)["version_text"].count("0.2.3"), 1)

        log = Path(str(report) + ".log").read_text(encoding="utf-8").splitlines()
        for line in log:
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\.\d{3} \[")
        lines = [line[13:] for line in log]
        self.assertIn("[ui] smoke: scanning", lines)
        self.assertTrue(any(re.fullmatch(r"\[ui\] smoke: scan done, results=(yes|no)", l) for l in lines))
        wanted = ["[ui] smoke: scanning"]
        for code in LANGUAGES:
            wanted += [f"[ui] smoke: language {code}", f"[ui] smoke: notice {code}",
                       f"[ui] smoke: language complete {code}"]
        wanted += ["[ui] smoke: report written", "[ui] smoke: requesting window close"]
        self.assertEqual([l for l in lines if l in wanted], wanted)
        self.assertFalse(any(l.startswith("[close]") for l in lines), "window lines reach the smoke log")
        self.assertFalse(any("smoke: failed" in l or l.startswith("[panic]") for l in lines), lines)
        # The window lines go to standard error only, in this order.
        close_lines = [l for l in stderr.splitlines() if l.startswith("[close]")]
        self.assertEqual(close_lines, ["[close] requested", "[close] destroyed"])

    def test_smoke_run_without_report_fails(self):
        # The report's folder does not exist: the run cannot prove anything.
        report = self.box.root / "missing" / "smoke.json"
        run = self.box.run([PROGRAM, "--smoke-report", str(report)])
        self.assertEqual(run.returncode, 1, run.stderr.decode("utf-8", "replace"))
        self.assertIn(b"[ui] smoke: write failed", run.stderr)
        self.assertFalse(report.exists())
        self.assert_nothing_left()

    def preview_screenshots(self, code):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        for height in (None, 700):
            name = f"preview-{code}-{height or 'default'}.png"
            shot = ARTIFACTS / name
            if shot.exists():
                shot.unlink()
            argv = [HOOKS_PROGRAM, "--preview", code] + ([str(height)] if height else [])
            run = self.box.run(argv, extra_env={"BANKLIFT_TEST_SNAPSHOT": str(shot)})
            self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
            self.assertEqual(png_size(shot), (960, height or 900), name)
        self.assert_nothing_left()

    def test_stop_signal_ends_cleanly(self):
        # SIGTERM, or SIGHUP (the terminal it was started from closing), once
        # the page runs: the usual exit (code 128 + the signal, the program's
        # own, not death by the signal), with WebKit's helpers gone. A closed
        # terminal may send SIGHUP twice; the second is no second interrupt
        # that ends the program at once.
        for signals in ([signal.SIGTERM], [signal.SIGHUP], [signal.SIGHUP, signal.SIGHUP]):
            with self.subTest(signals=[s.name for s in signals]):
                program = subprocess.Popen(
                    [PROGRAM, "--preview", "en"], env=self.box.display_env(), cwd=self.box.root,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    # Whatever this runner was started with, the program sees a hang-up.
                    preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_DFL))
                try:
                    read_lines_until(program.stderr, lambda line: line.startswith("[ui] ui: bootstrap ok"), 120)
                    for number in signals:
                        program.send_signal(number)
                        # Handled before the next is sent: two signals still
                        # pending together would arrive as one.
                        wait_until_delivered(program.pid, number)
                    rest = "\n".join(read_lines_until(program.stderr, lambda line: False, 120))
                    self.assertEqual(program.wait(timeout=120), 128 + signals[0], rest)
                finally:
                    if program.poll() is None:
                        program.kill()
                        program.wait()
                    program.stderr.close()
                self.assertIn("[close] destroyed", rest)
                self.assert_nothing_left()

    def test_without_display_one_line(self):
        run = self.box.run([PROGRAM], display=False, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, b"")
        lines = run.stderr.decode("utf-8", "replace").splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("[startup] "), lines)

    def test_foreign_forms_open_the_window(self):
        # Without a display, a start that takes the window's road ends with
        # the start-up line, never with a report or an operation.
        installer = self.box.root / "nothing.exe"
        for argv in (["--system-operation"], ["--check-report", str(installer)],
                     ["--check-report", str(installer), "r.json", "extra"], ["--CHECK-REPORT", str(installer), "r.json"]):
            run = self.box.run([PROGRAM] + argv, display=False, timeout=60)
            self.assertEqual(run.returncode, 1, argv)
            self.assertTrue(run.stderr.startswith(b"[startup] "), (argv, run.stderr))
        self.assertFalse((self.box.root / "r.json").exists())


    def test_file_chooser_follows_the_language(self):
        # The toolkit labels the chooser's buttons from its own catalogue in
        # the process's language (a locale generated here, so the machine
        # needs none installed); the title is the page's text. The test
        # program opens the chooser from the page's "add" button, reports
        # it and cancels it.
        locales = self.box.root / "locales"
        locales.mkdir()
        for code, locale in (("ja", "ja_JP.UTF-8"), ("es", "es_ES.UTF-8"), ("en", "C.UTF-8")):
            if locale != "C.UTF-8":
                subprocess.run(["/usr/bin/localedef", "-i", locale.split(".")[0], "-f", "UTF-8", str(locales / locale)],
                               check=True, capture_output=True, timeout=300)
            env = {"BANKLIFT_TEST_CHOOSER": "1", "LOCPATH": str(locales), "LC_ALL": locale, "LANGUAGE": ""}
            run = self.box.run([HOOKS_PROGRAM, "--preview", code], extra_env=env)
            stderr = run.stderr.decode("utf-8", "replace")
            self.assertEqual(run.returncode, 0, stderr)
            reports = [json.loads(line[len("[test] file chooser: "):]) for line in stderr.splitlines()
                       if line.startswith("[test] file chooser: ")]
            toolkit = gettext.translation("gtk30", "/usr/share/locale", [code], fallback=True)
            buttons = [toolkit.gettext("_Cancel"), toolkit.gettext("_Open")]
            if code != "en":
                self.assertNotEqual(buttons, ["_Cancel", "_Open"], f"the toolkit has no {code} labels to compare")
            title = json.loads((STRINGS / f"{code}.json").read_text(encoding="utf-8"))["select_installer"]
            self.assertEqual(reports, [{"title": title, "buttons": buttons}], locale)
            # The chooser's settings store, without a session bus here,
            # complains through GLib: one line of the program's log, never
            # the library's own warning.
            self.assertNotRegex(stderr, r"(WARNING|CRITICAL) \*\*", locale)
        self.assert_nothing_left()


# One screenshot test per language: test_preview_zh-CN, ...
for _code in LANGUAGES:
    setattr(WindowTests, f"test_preview_{_code}", lambda self, code=_code: self.preview_screenshots(code))


def make_installer(folder, with_bank=True, iso=None):
    groups = [{"name": "Licence", "files": [{"path": "License.txt", "text": "licence text"}]}]
    if with_bank:
        groups.append({"name": "Script", "files": [{"path": "setup.inx",
                                                     "inx": {"banks": [{"id": ANN_ID, "name": "Sweet_Ann"}]}}]})
        groups.append({"name": "Voice", "files": [
            {"path": "Ann\\ann.ddb", "random": 7000}, {"path": "Ann\\ann.ddi", "random": 300},
            {"path": "Ann\\ann.vvd", "vvd": {"id": ANN_ID, "name": "Sweet_Ann"}}]})
    description = {"kind": "installer", "cabinets": {"groups": groups}}
    if iso:
        description["iso"] = iso  # also an ISO image of the folder, beside it
    subprocess.run([sys.executable, MAKE_MEDIA, "--out", str(folder), "-"], input=json.dumps(description).encode(),
                   check=True, capture_output=True)
    return folder


class ModeTests(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self)

    def test_check_report(self):
        installer = make_installer(self.box.root / "installer")
        report = self.box.root / "report.json"
        report.write_text("old contents that are longer than nothing" * 100)
        run = self.box.run([PROGRAM, "--check-report", str(installer), str(report)], display=False)
        self.assertEqual(run.returncode, 0, run.stderr.decode("utf-8", "replace"))
        self.assertEqual(run.stdout, b"")
        phases = run.stderr.decode("utf-8").splitlines()
        self.assertEqual(phases[:2], ["\u2026 reading_package", "\u2026 checking_cab"])
        self.assertTrue(all(re.fullmatch("\u2026 (reading_package|checking_cab|identifying_voice)", p) for p in phases))
        text = report.read_text(encoding="utf-8")
        self.assertFalse(text.endswith("\n"))
        value = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in value],
                         ["integrity", "banks", "installer_files", "cabinets", "tested_files", "logs", "source_status"])
        bank = dict(dict(value)["banks"][0])
        self.assertEqual(bank["component_id"], ANN_ID)
        # Without a log root the check logs into the home folder.
        self.assertTrue(dict(value)["logs"].startswith(str(self.box.home / "Library" / "Logs" / "Banklift")))

    def test_check_report_refusals(self):
        empty = make_installer(self.box.root / "empty", with_bank=False)
        report = self.box.root / "report.json"
        run = self.box.run([PROGRAM, "--check-report", str(empty), str(report)], display=False)
        self.assertEqual(run.returncode, 1)
        self.assertFalse(report.exists())
        last = run.stderr.decode("utf-8").splitlines()[-1]
        self.assertFalse(last.startswith("\u2026"), last)

        installer = make_installer(self.box.root / "installer")
        unwritable = self.box.root / "no-folder" / "report.json"
        run = self.box.run([PROGRAM, "--check-report", str(installer), str(unwritable)], display=False)
        self.assertEqual(run.returncode, 1)
        self.assertTrue(run.stderr.decode("utf-8").splitlines()[-1].endswith("(os error 2)"), run.stderr)

    def test_system_operation_refuses_an_ordinary_user(self):
        # As an ordinary user ("nobody" when the test runs as root): the
        # privileged entry answers only its own root.
        as_user = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
        for words in (["recover"], ["install", "/nowhere/manifest.json"], ["no-such-operation"]):
            run = self.box.run(as_user + [PROGRAM, "--system-operation"] + words, display=False, timeout=60)
            self.assertEqual(run.returncode, 1, words)
            self.assertEqual(run.stdout, b"")
            lines = run.stderr.decode("utf-8").splitlines()
            self.assertEqual(len(lines), 1, lines)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
