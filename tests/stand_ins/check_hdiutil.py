#!/usr/bin/env python3
"""Checks the `hdiutil` stand-in with real FUSE mounts: images made by the
media generator are attached read-only, listed by `info -plist`, read and
detached; failures answer as hdiutil does.

Usage: check_hdiutil.py HDIUTIL [unittest options]"""

import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import make_media  # noqa: E402

HDIUTIL = None
UNSHIELD = shutil.which("unshield") or "/usr/bin/unshield"


def missing_requirement():
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing: FUSE mounts are impossible here"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is not open to this user: FUSE mounts are impossible here"
    for tool in ("/usr/bin/fuseiso", "/usr/bin/squashfuse", "/usr/bin/xorriso"):
        if not os.path.exists(tool):
            return tool + " is not installed"
    return None


def hdiutil(*args, cwd=None):
    done = subprocess.run([HDIUTIL] + list(args), stdin=subprocess.DEVNULL, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def tree_digests(root):
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, root)] = handle.read()
    return found


@unittest.skipIf(missing_requirement(), missing_requirement())
class HdiutilStandIn(unittest.TestCase):
    def setUp(self):
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="banklift-hdiutil-"))
        self.addCleanup(self.clean_up)
        self.installer = os.path.join(self.tmp, "installer")
        self.built = make_media.write_installer({
            "setup_bmp": True, "licences": {"License.txt": "Terms of use"},
            "cabinets": {"groups": [{"name": "Bank", "files": [
                {"path": "Voice\\bank.vvd", "vvd": {"id": "BDEN8AP2FLTKTDBA", "name": "Sweet_Ann"}},
                {"path": "Voice\\bank.ddb", "random": 50000},
                {"path": "Voice\\bank.ddi", "random": 900, "compressed": False}]}]}},
            self.installer)

    def clean_up(self):
        for folder, _, _ in os.walk(self.tmp):
            if os.path.ismount(folder):
                subprocess.run(["fusermount3", "-u", "--", folder], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def mount_point(self, name="mnt"):
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        return path

    def images(self):
        code, out, err = hdiutil("info", "-plist")
        self.assertEqual(code, 0, err)
        return plistlib.loads(out)["images"]

    def ours(self, image):
        return [i for i in self.images() if i["image-path"] == image]

    def test_iso_of_installer_is_attached_listed_read_and_detached(self):
        iso = os.path.join(self.tmp, "VOCALOID2 Sweet Ann.iso")
        make_media.make_iso(self.installer, iso)
        mount = self.mount_point("m p")
        code, out, err = hdiutil("attach", "-readonly", "-nobrowse", "-mountpoint", mount, iso)
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.ismount(mount))
        self.assertIn(mount.encode(), out)

        listed = self.ours(iso)
        self.assertEqual(len(listed), 1)
        self.assertIs(listed[0]["writeable"], False)
        entities = listed[0]["system-entities"]
        self.assertEqual([e["mount-point"] for e in entities], [mount])
        self.assertTrue(entities[0]["dev-entry"].startswith("/dev/"))

        self.assertEqual(tree_digests(mount), tree_digests(self.installer))
        with self.assertRaises(OSError):
            open(os.path.join(mount, "new.txt"), "wb")
        listing = subprocess.run([UNSHIELD, "l", os.path.join(mount, "data1.cab")],
                                 capture_output=True, timeout=300)
        self.assertEqual(listing.returncode, 0)
        self.assertIn(b"3 files", listing.stdout)

        code, _, err = hdiutil("detach", mount)
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.ismount(mount))
        self.assertEqual(self.ours(iso), [])

    def test_squashfs_disk_image_and_detach_by_device(self):
        image = os.path.join(self.tmp, "editor.dmg")
        subprocess.run(["mksquashfs", self.installer, image, "-quiet", "-noappend"],
                       check=True, stdout=subprocess.DEVNULL)
        mount = self.mount_point()
        code, _, err = hdiutil("attach", "-readonly", "-nobrowse", "-mountpoint", mount, image)
        self.assertEqual(code, 0, err)
        self.assertEqual(tree_digests(mount), tree_digests(self.installer))
        device = self.ours(image)[0]["system-entities"][0]["dev-entry"]
        code, _, err = hdiutil("detach", device)
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.ismount(mount))

    def test_image_name_cannot_add_mount_options(self):
        iso = os.path.join(self.tmp, "x,allow_other,rw,y\\z.iso")
        make_media.make_iso(self.installer, iso)
        mount = self.mount_point()
        code, _, err = hdiutil("attach", "-readonly", "-nobrowse", "-mountpoint", mount, iso)
        self.assertEqual(code, 0, err)
        listed = self.ours(iso)
        self.assertEqual(len(listed), 1)
        self.assertIs(listed[0]["writeable"], False)
        with open("/proc/self/mountinfo") as table:
            line = next(l for l in table if " %s " % mount in l)
        self.assertNotIn("allow_other", line.split(" - ")[1].split(" ")[2])
        self.assertEqual(hdiutil("detach", mount)[0], 0)

    def test_failures_answer_like_hdiutil(self):
        iso = os.path.join(self.tmp, "image.iso")
        make_media.make_iso(self.installer, iso)
        text = os.path.join(self.tmp, "notes.iso")
        with open(text, "w") as handle:
            handle.write("not an image")
        fifo = os.path.join(self.tmp, "fifo.iso")
        os.mkfifo(fifo)
        mount = self.mount_point()
        attach = ["attach", "-readonly", "-nobrowse", "-mountpoint"]
        cases = [
            (attach + [mount, os.path.join(self.tmp, "missing.iso")],
             "hdiutil: attach failed - No such file or directory"),
            (attach + [mount, text], "hdiutil: attach failed - image not recognized"),
            (attach + [mount, fifo], "hdiutil: attach failed - image not recognized"),
            (attach + [os.path.join(self.tmp, "nowhere"), iso],
             "hdiutil: attach failed - No such file or directory"),
            (attach + [mount, "-rw"], "hdiutil: attach: unknown option \"-rw\""),
            (["attach", "-nobrowse", "-mountpoint", mount, iso],
             "hdiutil: attach failed - this stand-in attaches images read-only only"),
            (["detach", mount], "hdiutil: detach failed - No such file or directory"),
            (["detach", "-x"], "hdiutil: detach: unknown option \"-x\""),
            (["info", "-xml"], "hdiutil: info: unknown option \"-xml\""),
            (["convert"], "hdiutil: unknown verb \"convert\""),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, _, err = hdiutil(*args)
                self.assertNotEqual(code, 0)
                self.assertEqual(err.strip(), message)
        self.assertFalse(os.path.ismount(mount))

        self.assertEqual(hdiutil(*(attach + [mount, iso]))[0], 0)
        code, _, err = hdiutil(*(attach + [mount, iso]))
        self.assertEqual((code, err.strip()), (1, "hdiutil: attach failed - Resource busy"))
        # A process working inside the image keeps it busy (Popen returns
        # after the child's exec, so its working folder is already there).
        holder = subprocess.Popen(["sleep", "600"], cwd=mount)
        try:
            code, _, err = hdiutil("detach", mount)
            self.assertEqual(code, 16)
            self.assertIn("Resource busy", err)
            self.assertTrue(os.path.ismount(mount))
        finally:
            holder.kill()
            holder.wait()
        self.assertEqual(hdiutil("detach", mount)[0], 0)


if __name__ == "__main__":
    HDIUTIL = sys.argv.pop(1)
    reason = missing_requirement()
    if reason:
        print("skipped: " + reason)
        sys.exit(77)  # ctest's SKIP_RETURN_CODE
    unittest.main()
