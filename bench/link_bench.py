"""The `pelx link` rows of `make bench`.

Writes a node_modules tree of 2,000 packages giving 3,000 commands (plain,
scoped, #! scripts, scripts without one, batch files), then times `pelx link`
on it as a user runs it: the first link into an empty .bin, and a re-link
with nothing to do. Each is run ROUNDS times; the median counts.

    link_bench.py PELX WORK_DIR [ROUNDS]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

PACKAGES = 2000
COMMANDS = 3000
FIRST_LINK_GOAL_S = 1.2
RELINK_GOAL_S = 0.2

SHEBANGS = ["#!/usr/bin/env node\n", "#!/usr/bin/env -S node --no-warnings\n",
            "#!/usr/bin/node\r\n", "\ufeff#!/usr/bin/env node\n", "#!/bin/sh\n"]


def write_tree(root):
    """A tree of PACKAGES packages: every second one gives two commands."""
    node_modules = os.path.join(root, "node_modules")
    shutil.rmtree(root, ignore_errors=True)
    commands = 0
    for index in range(PACKAGES):
        name = "pkg%04d" % index
        if index % 4 == 3:
            name = "@scope%d/%s" % (index % 7, name)
        directory = os.path.join(node_modules, *name.split("/"))
        os.makedirs(os.path.join(directory, "bin"))
        short = name.split("/")[-1]
        if index % 2 == 0:
            package = {"name": name, "version": "1.0.0", "bin": "bin/cli.js"}
            files = {"bin/cli.js": SHEBANGS[index % len(SHEBANGS)]}
        else:
            package = {"name": name, "version": "1.0.0",
                       "bin": {short + "-a": "bin/a.js", short + "-b": "bin/b.cmd"}}
            files = {"bin/a.js": "module.exports = 1\n", "bin/b.cmd": "@echo off\n"}
        commands += len(files)
        with open(os.path.join(directory, "package.json"), "w") as out:
            json.dump(package, out)
        for path, text in files.items():
            with open(os.path.join(directory, path), "w", encoding="utf-8", newline="") as out:
                out.write(text + "console.log('hello')\n")
    assert commands == COMMANDS, commands
    return node_modules


def timed_link(command, environment):
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=environment)
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit("bench: %s failed (%d):\n%s" % (" ".join(command), result.returncode,
                                                         result.stderr))
    return elapsed, result.stdout.strip().splitlines()[-1]


def run(pelx_command, work, rounds=5, environment=None, path_of=os.path.abspath, goals=True):
    """Times first links and re-links; gives (label, median seconds, goal) rows
    and the closing lines pelx printed. pelx is given the tree as path_of
    makes it (pelx.exe: the DOS path), in `environment`; without goals the
    rows carry none (the goals are the host's)."""
    node_modules = write_tree(os.path.join(work, "link-tree"))
    bin_dir = os.path.join(node_modules, ".bin")
    argument = path_of(node_modules)
    first, again, closing = [], [], []
    for _ in range(rounds):
        shutil.rmtree(bin_dir, ignore_errors=True)
        seconds, line = timed_link(pelx_command + ["link", argument], environment)
        first.append(seconds)
        closing.append(line)
        seconds, line = timed_link(pelx_command + ["link", argument], environment)
        again.append(seconds)
        closing.append(line)
    shutil.rmtree(os.path.join(work, "link-tree"), ignore_errors=True)
    return [("first link", statistics.median(first), FIRST_LINK_GOAL_S if goals else None),
            ("re-link, nothing to do", statistics.median(again),
             RELINK_GOAL_S if goals else None)], closing


def print_rows(where, rows, closing):
    print("pelx link on %d packages with %d commands, %s (median of %d):"
          % (PACKAGES, COMMANDS, where, len(closing) // 2))
    for label, seconds, goal in rows:
        verdict = "" if goal is None else "  (goal: at most %.1f s: %s)" % (
            goal, "met" if seconds <= goal else "NOT met")
        print("  %-24s %7.3f s  %8.0f commands/s%s"
              % (label + ":", seconds, COMMANDS / seconds, verdict))
    print("  pelx said: %s" % closing[0])
    print("             %s" % closing[1])


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    rows, closing = run([argv[1]], argv[2], int(argv[3]) if len(argv) == 4 else 5)
    print_rows("on the host", rows, closing)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
