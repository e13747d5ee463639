#!/usr/bin/env python3
"""Runs the configure-time check of the official values (cmake/official.cmake)
on the shipped file and on damaged copies of it: the shipped one passes,
every damaged one stops the configuration with its own message.

Usage: check_official_values.py CMAKE SOURCE_DIR"""

import copy
import json
import os
import subprocess
import sys
import tempfile

CMAKE, SOURCE = sys.argv[1], sys.argv[2]
SHIPPED = os.path.join(SOURCE, "liftcore", "data", "official.json")


def configure(values):
    with tempfile.TemporaryDirectory(prefix="banklift-official-") as folder:
        path = os.path.join(folder, "official.json")
        with open(path, "w", encoding="utf-8") as out:
            json.dump(values, out)
        done = subprocess.run([CMAKE, "-DBANKLIFT_OFFICIAL_VALUES=" + path, "-DCMAKE_SOURCE_DIR=" + SOURCE,
                               "-P", os.path.join(SOURCE, "cmake", "official.cmake")],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return done.returncode, done.stderr.decode("utf-8", "replace")


def main():
    with open(SHIPPED, encoding="utf-8") as source:
        shipped = json.load(source)
    failures = []
    code, errors = configure(shipped)
    if code != 0:
        failures.append("the shipped values are refused: " + errors)

    def link(name, value):
        def change(v):
            v["links"][name] = value
        return change

    def drop_link(name):
        def change(v):
            del v["links"][name]
        return change

    def set_member(name, value):
        def change(v):
            v[name] = value
        return change

    cases = [
        (link("v7", "http://updates.invalid/"), "/links/v7 must be a plain https address"),
        (link("update", "https://user@updates.invalid/"), "/links/update must be a plain https address"),
        (link("legacy", "https://updates.invalid/a b.zip"), "/links/legacy must be a plain https address"),
        (link("official", "https://updates.invalid/\"x"), "/links/official must be a plain https address"),
        (link("v6", "file:///etc/passwd"), "/links/v6 must be a plain https address"),
        (link("extra", "https://updates.invalid/"), "links must hold exactly"),
        (drop_link("windows_legacy"), "links must hold exactly"),
        (set_member("links", []), "links must be an object"),
        (set_member("contact_address", "a@b.invalid?cc=c@d.invalid"), "contact_address must be a plain mail address"),
        (set_member("contact_address", "nobody"), "contact_address must be a plain mail address"),
    ]
    for change, message in cases:
        values = copy.deepcopy(shipped)
        change(values)
        code, errors = configure(values)
        flat = " ".join(errors.split())
        if code == 0 or message not in flat:
            failures.append("expected a refusal with %r, got %d: %s" % (message, code, flat))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
