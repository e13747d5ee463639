#!/usr/bin/env python3
"""Checks the `osascript`, `sw_vers`, `sysctl` and `arch` stand-ins as built:
the forms Banklift uses are answered as a Mac answers them, from the kernel's
machine name and the configured macOS version; every other form is refused
and runs nothing.

Usage: check_platform_tools.py STAND_IN_DIR MACOS_VERSION [unittest options]"""

import os
import platform
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = None
MACOS_VERSION = None
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def run(tool, *args, prefix=()):
    done = subprocess.run(list(prefix) + [os.path.join(TOOLS, tool)] + list(args),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def literal(text):
    """The string literal Banklift writes into the request script."""
    out = ['"']
    for c in text:
        if c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        elif c in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def request(command):
    return "do shell script " + literal(command) + " with administrator privileges"


def machine():
    return platform.machine()


class Osascript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="banklift-osascript-")
        os.chmod(self.dir, 0o777)
        self.marker = os.path.join(self.dir, "ran")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_runs_the_decoded_command_and_passes_outputs_and_status(self):
        if os.geteuid() != 0:
            self.skipTest("runs the command directly only as root")
        words = ['a"b', "back\\slash", "line\nbreak\r", "tab\t\x01", "漢字 é", "$(x)"]
        command = ("printf '%s|' " + " ".join("'" + w.replace("'", "'\"'\"'") + "'" for w in words)
                   + "; echo oops >&2; exit 7")
        code, out, err = run("osascript", "-e", request(command))
        self.assertEqual(code, 7)
        self.assertEqual(out, "|".join(words) + "|")
        self.assertEqual(err, "oops\n")
        code, out, _ = run("osascript", "-e", request("id -u"))
        self.assertEqual((code, out), (0, "0\n"))

    def test_other_forms_are_refused_and_run_nothing(self):
        touch = "touch " + self.marker
        good = request(touch)
        cases = {
            "no arguments": [],
            "script without -e": [good],
            "two scripts": ["-e", good, "-e", good],
            "extra argument": ["-e", good, "x"],
            "other flag": ["-s", good],
            "without administrator privileges": ["-e", "do shell script " + literal(touch)],
            "other statement": ["-e", 'display dialog "x"'],
            "text after the statement": ["-e", good + " -- more"],
            "text before the statement": ["-e", "tell me to " + good],
            "unescaped quote": ["-e", 'do shell script "' + touch + '" & "x" with administrator privileges'],
            "unknown escape": ["-e", 'do shell script "' + touch + '\\x" with administrator privileges'],
            "escaped NUL": ["-e", 'do shell script "' + touch + '\\u0000" with administrator privileges'],
            "escape of a printable character": ["-e", 'do shell script "' + touch + '\\u0041" with administrator privileges'],
            "raw line break": ["-e", 'do shell script "' + touch + '\n" with administrator privileges'],
            "dangling backslash": ["-e", 'do shell script "' + touch + '\\" with administrator privileges'],
            "empty literal quote only": ["-e", 'do shell script " with administrator privileges'],
        }
        for name, args in cases.items():
            with self.subTest(name):
                code, out, err = run("osascript", *args)
                self.assertEqual(code, 1)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("osascript: "), err)
                self.assertFalse(os.path.exists(self.marker))

    def test_not_root_goes_through_pkexec_never_directly(self):
        if os.geteuid() != 0 or not os.path.exists(NOBODY[0]):
            self.skipTest("needs root to switch to an unprivileged user with setpriv")
        # With no authentication agent pkexec refuses; run directly, the
        # command would have created the marker in this world-writable folder.
        code, _, _ = run("osascript", "-e", request("touch " + self.marker), prefix=NOBODY)
        self.assertNotEqual(code, 0)
        self.assertFalse(os.path.exists(self.marker))


class SwVers(unittest.TestCase):
    def test_product_version_is_the_configured_one(self):
        self.assertEqual(run("sw_vers", "-productVersion"), (0, MACOS_VERSION + "\n", ""))
        self.assertEqual(run("sw_vers", "-productName"), (0, "macOS\n", ""))
        self.assertEqual(run("sw_vers"),
                         (0, "ProductName:\tmacOS\nProductVersion:\t%s\n" % MACOS_VERSION, ""))

    def test_other_forms_are_usage_errors(self):
        for args in (["-buildVersion"], ["-productVersion", "x"], ["--help"]):
            with self.subTest(args=args):
                code, out, err = run("sw_vers", *args)
                self.assertEqual((code, out), (1, ""))
                self.assertIn("usage", err)


class Sysctl(unittest.TestCase):
    def test_keys_answered_from_the_machine_name(self):
        if machine() == "x86_64":
            arm64, name = "0", "x86_64"
        elif machine() in ("aarch64", "arm64"):
            arm64, name = "1", "arm64"
        else:
            self.skipTest("machine " + machine())
        self.assertEqual(run("sysctl", "-n", "hw.optional.arm64"), (0, arm64 + "\n", ""))
        self.assertEqual(run("sysctl", "-n", "hw.machine"), (0, name + "\n", ""))
        self.assertEqual(run("sysctl", "hw.machine"), (0, "hw.machine: " + name + "\n", ""))

    def test_unknown_keys_and_usage(self):
        self.assertEqual(run("sysctl", "-n", "kernel.hostname"),
                         (1, "", "sysctl: unknown oid 'kernel.hostname'\n"))
        for args in ([], ["-n"], ["-n", "hw.machine", "hw.ncpu"], ["-a"]):
            with self.subTest(args=args):
                code, out, _ = run("sysctl", *args)
                self.assertEqual((code, out), (1, ""))


class Arch(unittest.TestCase):
    def native_and_other(self):
        if machine() == "x86_64":
            return "-x86_64", "-arm64", "i386"
        if machine() in ("aarch64", "arm64"):
            return "-arm64", "-x86_64", "arm64"
        self.skipTest("machine " + machine())

    def test_runs_programs_of_the_native_architecture_only(self):
        native, other, name = self.native_and_other()
        self.assertEqual(run("arch"), (0, name + "\n", ""))
        self.assertEqual(run("arch", native, "/usr/bin/true"), (0, "", ""))
        self.assertEqual(run("arch", native, "/bin/echo", "a b", "-n"), (0, "a b -n\n", ""))
        self.assertEqual(run("arch", native, "/bin/sh", "-c", "exit 5")[0], 5)
        self.assertEqual(run("arch", other, "/usr/bin/true"),
                         (1, "", "arch: posix_spawnp: /usr/bin/true: Bad CPU type in executable\n"))

    def test_usage_errors(self):
        for args in (["-x86_64"], ["-i386", "/usr/bin/true"], ["/usr/bin/true"]):
            with self.subTest(args=args):
                code, out, err = run("arch", *args)
                self.assertEqual((code, out), (1, ""))
                self.assertIn("usage", err)


if __name__ == "__main__":
    TOOLS = sys.argv.pop(1)
    MACOS_VERSION = sys.argv.pop(1)
    unittest.main()
