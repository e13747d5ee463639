#!/usr/bin/env python3
"""Repeats the memory-limited check of one ISO image and counts the runs that
left a mount or a mount's server behind. Not part of the suite: it takes as
long as its runs do.

Each run is `banklift check IMAGE --stage-to ... --log-root ...` with its own
TMPDIR, its address space limited (soft and hard). After each run: a mount at
or below its TMPDIR, a process naming its TMPDIR (a mount's server names its
mount point) still there after a bounded wait, or anything left in its TMPDIR
(a work folder or its proof) counts as left behind; whatever was left is then
cleaned up, so that the next run starts clean.

The limits, in turn:
  by default, the band just below the lowest limit at which the check
  passes, where memory runs out after the image is mounted: the limit is
  found first (whole MiB upwards from the lowest at which the program
  starts, then halving the last MiB down to 1 KiB), then the runs step
  through the BAND_WIDTH KiB below it, and a few KiB above it, in steps of
  BAND_STEP KiB;
  with --low/--high/--step, a range of whole MiB (as the memory-limit sweep
  of the suite steps through them);
  with --limits, the given MiB.

Usage: attach_under_memory_limits.py BANKLIFT RUNS [--band-width 128]
           [--band-step 2] [--low 16 --high 80 --step 2] [--limits A,B,...]
           [--jobs 4] [--image IMAGE] [--verbose]
Without --image, the small test installer is made as an ISO image first.
"""

import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")
SERVER_WAIT_SECONDS = 10
# Above the band, the limit found may pass one run and fail the next: the
# address space a run needs moves by a few KiB with where things are mapped.
ABOVE_THE_LIMIT_KIB = 16

SMALL_INSTALLER = {
    "kind": "installer", "setup_bmp": True, "iso": "media.iso",
    "cabinets": {"groups": [
        {"name": "Licence", "files": [{"path": "License.txt", "text": "licence text"}]},
        {"name": "Script", "files": [{"path": "setup.inx", "inx": {
            "banks": [{"id": "BDEN8AP2FLTKTDBA", "name": "Sweet_Ann"}]}}]},
        {"name": "Voice", "files": [
            {"path": "Ann\\ann.ddb", "random": 40000},
            {"path": "Ann\\ann.ddi", "random": 3000, "compressed": False},
            {"path": "Ann\\ann.vvd", "vvd": {"id": "BDEN8AP2FLTKTDBA", "name": "Sweet_Ann"}}]}]},
}


def make_image(folder):
    description = os.path.join(folder, "description.json")
    with open(description, "w") as handle:
        json.dump(SMALL_INSTALLER, handle)
    subprocess.run([sys.executable, os.path.join(FIXTURES, "make_media.py"), "--out",
                    os.path.join(folder, "media"), description], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "media.iso")


def mounts_below(folder):
    found = []
    with open("/proc/self/mountinfo") as table:
        for line in table:
            point = line.split(" ")[4]
            if point == folder or point.startswith(folder + "/"):
                found.append(point)
    return found


def processes_naming(text):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as handle:
                line = handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if text in line:
            found.append(int(name))
    return found


def one_run(banklift, image, kibibytes, base):
    folder = tempfile.mkdtemp(prefix="run-%d-" % kibibytes, dir=base)
    temp, stage, logs = (os.path.join(folder, name) for name in ("tmp", "stage", "logs"))
    for made in (temp, stage, logs):
        os.mkdir(made)
    limit = kibibytes << 10

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    env = dict(os.environ, TMPDIR=temp)
    done = subprocess.run([banklift, "check", image, "--stage-to", stage, "--log-root", logs],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env, preexec_fn=limited, timeout=1800)
    mounted_first = any(os.path.exists(os.path.join(logs, entry, "001-mount.txt")) for entry in os.listdir(logs))
    mounts = mounts_below(temp)
    deadline = time.monotonic() + SERVER_WAIT_SECONDS
    servers = processes_naming(temp)
    while servers and time.monotonic() < deadline:
        time.sleep(0.05)
        servers = processes_naming(temp)
    left_folders = os.listdir(temp)
    error = done.stderr.decode("utf-8", "replace").strip().splitlines()
    outcome = {"kib": kibibytes, "code": done.returncode, "mounted": mounted_first, "mounts": mounts,
               "servers": servers, "folders": left_folders, "error": error[-1] if error else ""}
    # Clean up whatever stayed, so that no run sees another's leftovers.
    for pid in servers:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    for point in sorted(mounts_below(temp), reverse=True):
        subprocess.run(["fusermount3", "-u", "-z", "--", point], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(folder, ignore_errors=True)
    return outcome


def starts(banklift, kibibytes):
    """Whether `banklift --version` runs under the limit."""
    limit = kibibytes << 10

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([banklift, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, preexec_fn=limited, timeout=60).returncode == 0


def lowest_passing(banklift, image, base):
    """The lowest limit in KiB at which a check passes: whole MiB upwards from
    the lowest at which the program starts, then the last MiB halved."""
    mebibytes = 16
    while not starts(banklift, mebibytes << 10):
        mebibytes += 1
        if mebibytes > 512:
            sys.exit("banklift --version does not start under 512 MiB")
    while one_run(banklift, image, mebibytes << 10, base)["code"] != 0:
        mebibytes += 1
        if mebibytes > 512:
            sys.exit("no limit up to 512 MiB let the check pass")
    failing, passing = (mebibytes - 1) << 10, mebibytes << 10
    while passing - failing > 1:
        middle = (failing + passing) // 2
        if one_run(banklift, image, middle, base)["code"] == 0:
            passing = middle
        else:
            failing = middle
    return passing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("banklift")
    parser.add_argument("runs", type=int)
    parser.add_argument("--band-width", type=int, default=128, help="KiB below the lowest passing limit")
    parser.add_argument("--band-step", type=int, default=2, help="KiB between two limits of the band")
    parser.add_argument("--low", type=int, help="a range of whole MiB instead of the band: its lowest")
    parser.add_argument("--high", type=int, help="the range's highest MiB")
    parser.add_argument("--step", type=int, help="MiB between two limits of the range")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--limits", help="the limits to take in turn, in MiB, comma-separated (instead of the band)")
    parser.add_argument("--image")
    parser.add_argument("--verbose", action="store_true", help="print every run's outcome")
    options = parser.parse_args()
    base = tempfile.mkdtemp(prefix="banklift-attach-repeat-")
    try:
        image = options.image or make_image(base)
        found = None
        if options.limits:
            limits = [int(value) << 10 for value in options.limits.split(",")]
        elif options.low is not None or options.high is not None or options.step is not None:
            low, high, step = options.low or 16, options.high or 80, options.step or 2
            limits = [mebibytes << 10 for mebibytes in range(low, high + 1, step)]
        else:
            found = lowest_passing(options.banklift, image, base)
            limits = list(range(found - options.band_width, found + ABOVE_THE_LIMIT_KIB, options.band_step))
            print("lowest passing limit %d KiB; the band %d-%d KiB in steps of %d KiB"
                  % (found, limits[0], limits[-1], options.band_step), flush=True)
        plan = [limits[i % len(limits)] for i in range(options.runs)]
        outcomes = []
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            for outcome in pool.map(lambda kibibytes: one_run(options.banklift, image, kibibytes, base), plan):
                outcomes.append(outcome)
                if outcome["mounts"] or outcome["servers"] or outcome["folders"]:
                    print("LEFT", json.dumps(outcome), flush=True)
                elif options.verbose:
                    print(json.dumps(outcome), flush=True)
        failed = [o for o in outcomes if o["code"] != 0]
        summary = {
            "runs": len(outcomes),
            "passed": sum(1 for o in outcomes if o["code"] == 0),
            "failed": len(failed),
            "failed_after_mount": sum(1 for o in failed if o["mounted"]),
            "other_codes": sorted({o["code"] for o in outcomes} - {0, 2}),
            "left_a_mount": sum(1 for o in outcomes if o["mounts"]),
            "left_a_server": sum(1 for o in outcomes if o["servers"]),
            "left_a_work_folder": sum(1 for o in outcomes if o["folders"]),
            "errors": sorted({o["error"] for o in failed}),
        }
        if found is not None:
            summary["lowest_passing_kib"] = found
        print(json.dumps(summary, indent=1))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
