"""Fails when a unit test (a GoogleTest <unit>_test program) has no working
directory of its own: none set, or one that another test has too. The
cancellation key is made of the working directory and the process id, and
tests run in parallel must not share one. Reads the tests as ctest runs
them, whichever way they were added.

    python3 unit_directories.py <ctest> <build folder>
"""

import collections
import json
import os
import subprocess
import sys


def main(ctest, build):
    listing = json.loads(subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                                        check=True, capture_output=True, text=True).stdout)
    directories = {}
    units = []
    for test in listing["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        # Without one a test runs where its CTestTestfile.cmake is, with every
        # other test there that has none.
        directories[test["name"]] = properties.get("WORKING_DIRECTORY")
        program = test.get("command", [""])[0]
        if os.path.basename(program).endswith("_test"):
            units.append(test["name"])
    if not units:
        print("no unit tests in %s" % build)
        return 1
    users = collections.Counter(directories.values())
    shared = [name for name in units if directories[name] is None or users[directories[name]] > 1]
    for name in shared:
        print("%s: %s" % (name, directories[name] or "no working directory set"))
    if shared:
        print("unit tests without a working directory of their own: %d" % len(shared))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
