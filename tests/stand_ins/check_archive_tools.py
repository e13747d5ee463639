#!/usr/bin/env python3
"""Checks the `pkgutil`, `tar`, `ditto` and `xattr` stand-ins as built:
the forms Banklift uses work on archives made here with bsdtar, and every
other form is refused without touching anything.

Usage: check_archive_tools.py STAND_IN_DIR [unittest options]"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = None


def run(tool, *args):
    done = subprocess.run([os.path.join(TOOLS, tool)] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def bsdtar(*args):
    subprocess.run(["bsdtar", *args], check=True, stdin=subprocess.DEVNULL)


class ArchiveTools(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.base = self.dir.name
        # A flat package: Distribution and one component with a payload and scripts.
        write(os.path.join(self.base, "scripts/date2id"), b"helper")
        write(os.path.join(self.base, "root/Applications/A.app/Contents/Info.plist"), b"plist")
        component = os.path.join(self.base, "flat/Editor.pkg")
        os.makedirs(component)
        bsdtar("--format", "newc", "-czf", os.path.join(component, "Scripts"), "-C",
               os.path.join(self.base, "scripts"), "./date2id")
        bsdtar("--format", "newc", "-czf", os.path.join(component, "Payload"), "-C",
               os.path.join(self.base, "root"), "./Applications")
        write(os.path.join(self.base, "flat/Distribution"), b"<installer-gui-script/>")
        self.package = os.path.join(self.base, "Update.pkg")
        bsdtar("--format", "xar", "-cf", self.package, "-C", os.path.join(self.base, "flat"),
               "Distribution", "Editor.pkg")

    def tearDown(self):
        self.dir.cleanup()

    def test_pkgutil_expands_scripts_and_keeps_the_payload(self):
        expanded = os.path.join(self.base, "expanded")
        code, _, err = run("pkgutil", "--expand", self.package, expanded)
        self.assertEqual(code, 0, err)
        with open(os.path.join(expanded, "Editor.pkg/Scripts/date2id"), "rb") as f:
            self.assertEqual(f.read(), b"helper")
        self.assertTrue(os.path.isfile(os.path.join(expanded, "Editor.pkg/Payload")))
        # An existing destination is refused and left alone.
        code, _, err = run("pkgutil", "--expand", self.package, expanded)
        self.assertNotEqual(code, 0)
        self.assertIn("already exists", err)
        for args in (["--expand", self.package], ["--check-signature", self.package], []):
            self.assertNotEqual(run("pkgutil", *args)[0], 0)

    def test_tar_extracts_one_member_into_a_folder(self):
        expanded = os.path.join(self.base, "expanded")
        self.assertEqual(run("pkgutil", "--expand", self.package, expanded)[0], 0)
        payload = os.path.join(expanded, "Editor.pkg/Payload")
        out = os.path.join(self.base, "out")
        os.makedirs(out)
        code, _, err = run("tar", "-xf", payload, "-C", out, "./Applications/A.app")
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(out, "Applications/A.app/Contents/Info.plist")))
        for args in (["-xf", payload, "-C", out, "-P"], ["-xf", payload, "-C", out], ["-cf", payload, out]):
            self.assertNotEqual(run("tar", *args)[0], 0, args)

    def test_ditto_copies_contents_and_xattr_takes_one_form(self):
        source = os.path.join(self.base, "root/Applications/A.app")
        destination = os.path.join(self.base, "copy.app")
        os.mkdir(destination)
        code, _, err = run("ditto", source, destination)
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.isfile(os.path.join(destination, "Contents/Info.plist")))
        self.assertNotEqual(run("ditto", source)[0], 0)
        self.assertNotEqual(run("ditto", os.path.join(self.base, "missing"), destination)[0], 0)
        self.assertEqual(run("xattr", "-dr", "com.apple.FinderInfo", destination)[0], 0)
        self.assertNotEqual(run("xattr", "-w", "a", "b", destination)[0], 0)
        self.assertNotEqual(run("xattr", "-dr", "com.apple.FinderInfo", os.path.join(self.base, "missing"))[0], 0)


if __name__ == "__main__":
    TOOLS = sys.argv.pop(1)
    unittest.main()
