"""The `pelx link` rows of `make bench`.

Writes a node_modules tree of 2,000 packages giving 3,000 commands (plain,
scoped, #! scripts, scripts without one, batch files), then times `pelx link`
on it as a user runs it, beside npm's shim writer cmd-shim (its pinned
version, which scripts/fetch-cmd-shim puts in the user's cache) writing the
same commands into a .bin of its own, driven by bench/cmd_shim_driver.js
with the number of workers that drove it fastest on that platform
(PEER_WORKERS, from `sweep`, which `make bench BENCH_PARTS=peer-sweep` runs).

Each round, in turn: `pelx link --dry-run` with no .bin; the first link of
both into an empty .bin; the re-link of both over their full .bin; `pelx link
--dry-run` on the full .bin. Which of the two writers goes first alternates
from round to round. Every run is a process of its own, its output in files.
A ratio is taken within each round, so drift of a shared machine reaches
both sides alike; the median over the rounds counts, the fastest and the
slowest round's ratio are its spread.

Beside them (run_library), the C library places the same commands from
their bin maps, with one call of pel_shim_link_packages in
bench/library/link_packages (libpelshim.so on the host, the DLL under
Wine), which reads the maps of BIN_MAPS before it starts its clock and
times its call alone, against `pelx link` of the same tree as a process.
Each round: both writers' dry runs into no .bin (all but the writes; the
first of the two alternating); then their first links into no .bin and the
floor under a first link, in an order that moves from round to round; then
each one's re-link over the full .bin the last left. The floor:
bench/library/bare_writes (beside link_packages) makes the same two new
names a command, a file of 64 bytes and a hard link of the image, into a
.bin of its own, and nothing else; no writer of these files takes less. It
runs twice, on its fastest threads (the floor) and on the link engine's, so
that with the dry runs the rows show where the time above the floor goes.

    link_bench.py PELX WORK_DIR [ROUNDS]    (on the host only)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import bench_table

PACKAGES = 2000
COMMANDS = 3000
# cmd-shim writes three files for a command (a batch file, a PowerShell
# script, a sh script), pelx two (the shim and its bin metadata).
PEER_FILES_PER_COMMAND = 3
PELX_FILES_PER_COMMAND = 2
HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "cmd_shim_driver.js")
FETCH_CMD_SHIM = os.path.join(HERE, "..", "scripts", "fetch-cmd-shim")
ROUNDS = 5
# The bin maps of the tree, beside its node_modules, which the library's
# side reads before it starts its clock (bench/library/link_packages.cpp).
BIN_MAPS = "bin-maps.txt"

# How many workers drive cmd-shim fastest, by platform and step: what the
# sweep of docs/performance.md measured (each count from 1 to 64 on this
# machine's tree of 3,000 commands). The benchmark drives the peer at its best.
PEER_WORKERS = {"host": {"first": 32, "again": 64}, "wine": {"first": 32, "again": 64}}
SWEEP_WORKERS = (1, 2, 4, 8, 12, 16, 24, 32, 48, 64)
SWEEP_ROUNDS = 3

# The goals: seconds on the host, and pelx's time over cmd-shim's in the
# same round, by platform, for the median round and for the slowest one; a
# dry run with no .bin over one on a full .bin.
HOST_FIRST_LINK_GOAL_S = 1.2
HOST_RELINK_GOAL_S = 0.2
HOST_RATIO_GOALS = {"first": 0.2, "again": 0.05}
WINE_RATIO_GOALS = {"first": 0.5, "again": 0.05}
WINE_SLOWEST_RATIO_GOALS = {"first": 0.6, "again": 0.08}
DRY_RUN_GOAL = 1.0
# The library's re-link over pelx link's, in the same round, for the median
# round.
LIBRARY_GOAL = 0.75
# A first link over the floor in the same round, for the median round: the
# library's call, and pelx link's process.
FLOOR_GOALS = {"library": 1.2, "pelx": 1.3}
# A first link writes the first image of a .bin under a temporary name and
# renames it into place, so that a run ended at any point leaves no part of
# it under a shim's name: at most this much slower than writing it in place.
WHOLE_IMAGE_GOAL = 1.03
# The threads of the floor's writes, by platform: the count that made them
# fastest when swept from 1 to 16 (docs/performance.md), so that the floor
# is the least a writer pays, not what the link engine's four threads pay.
BARE_THREADS = {"host": 2, "wine": 16}
LIBRARY_LABELS = {"host": "on the host (link_packages calling libpelshim.so)",
                  "wine": "under Wine (link_packages.exe calling the DLL, against pelx.exe)"}

SHEBANGS = ["#!/usr/bin/env node\n", "#!/usr/bin/env -S node --no-warnings\n",
            "#!/usr/bin/node\r\n", "\ufeff#!/usr/bin/env node\n", "#!/bin/sh\n"]


def write_tree(root):
    """A tree of PACKAGES packages: every second one gives two commands. Beside
    node_modules, BIN_MAPS holds their bin maps as a package manager holds
    them after reading every package.json: a line for each command, its
    package, its name and its path, split by tabs."""
    node_modules = os.path.join(root, "node_modules")
    shutil.rmtree(root, ignore_errors=True)
    commands = 0
    bin_maps = []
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
        bins = package["bin"] if isinstance(package["bin"], dict) else {short: package["bin"]}
        bin_maps += ["%s\t%s\t%s\n" % (name, command, path) for command, path in bins.items()]
        for path, text in files.items():
            with open(os.path.join(directory, path), "w", encoding="utf-8", newline="") as out:
                out.write(text + "console.log('hello')\n")
    assert commands == COMMANDS, commands
    with open(os.path.join(root, BIN_MAPS), "w", encoding="utf-8", newline="") as out:
        out.write("".join(bin_maps))
    return node_modules


class Platform:
    """Where the writers run: the commands that start pelx, node and the
    library's side (link_packages), how a path is given to them, their
    environment, and the goals there."""

    def __init__(self, key, label, pelx, node, library, path_of=os.path.abspath,
                 environment=None, ratio_goals=HOST_RATIO_GOALS, slowest_goals=None,
                 seconds_goals=None, bare=None):
        self.key, self.label, self.pelx, self.node = key, label, pelx, node
        self.library, self.bare = library, bare
        self.path_of, self.environment = path_of, environment
        self.ratio_goals, self.slowest_goals = ratio_goals, slowest_goals or {}
        self.seconds_goals = seconds_goals or {}


def host_platform(pelx, library=None):
    node = shutil.which("node")
    if node is None:
        raise SystemExit("bench: no node on the PATH; `make deps` installs Debian's")
    return Platform("host", "on the host", [pelx], [node], [library] if library else None,
                    bare=[bare_writes_of(library)] if library else None,
                    seconds_goals={"first": HOST_FIRST_LINK_GOAL_S, "again": HOST_RELINK_GOAL_S})


def wine_platform(wine64, pelx_exe, node_exe, library_exe, environment, dos_path):
    """pelx.exe and Node.js for Windows as a Windows user runs them, each run
    with Wine's start of a process, and link_packages.exe calling the DLL."""
    return Platform("wine", "pelx.exe and Node.js for Windows under Wine", [wine64, pelx_exe],
                    [wine64, node_exe], [wine64, library_exe], dos_path, environment,
                    WINE_RATIO_GOALS, WINE_SLOWEST_RATIO_GOALS,
                    bare=[wine64, bare_writes_of(library_exe)])


def bare_writes_of(library):
    """bare_writes, built beside link_packages (and, for Windows, the DLL)."""
    directory, name = os.path.split(library)
    return os.path.join(directory, name.replace("link_packages", "bare_writes"))


def cmd_shim_directory():
    directory = subprocess.run([FETCH_CMD_SHIM, "--path"], check=True, capture_output=True,
                               text=True).stdout.strip()
    if not os.path.isfile(os.path.join(directory, "package.json")):
        raise SystemExit("bench: %s does not exist; `make bench` fetches it first" % directory)
    return directory


def timed(command, environment, work):
    """Runs `command` with its standard handles on files (Node.js for Windows
    under Wine takes no Linux pipe); gives its seconds and its last line."""
    out_path, err_path = os.path.join(work, "link-run.out"), os.path.join(work, "link-run.err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        started = time.monotonic()
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=environment).returncode
        elapsed = time.monotonic() - started
    with open(out_path, errors="replace") as out, open(err_path, errors="replace") as err:
        lines, problems = out.read().strip().splitlines(), err.read()
    if status != 0 or not lines:
        raise SystemExit("bench: %s failed (%d):\n%s" % (" ".join(command), status, problems))
    return elapsed, lines[-1]


def files_in(directory):
    return len(os.listdir(directory)) if os.path.isdir(directory) else 0


def peer_command(platform, workers, node_modules, peer_bin):
    path_of = platform.path_of
    return platform.node + [path_of(DRIVER), path_of(cmd_shim_directory()), str(workers),
                            path_of(node_modules), path_of(peer_bin)]


def check_files(directory, per_command):
    """A writer that did not write every file would be timed for less work."""
    if files_in(directory) != per_command * COMMANDS:
        raise SystemExit("bench: %s holds %d files, not %d" % (
            directory, files_in(directory), per_command * COMMANDS))


def run(platform, work, rounds=ROUNDS):
    """Times the rounds; gives the seconds of each step by name, a list over
    the rounds, and the closing lines of the first round."""
    node_modules = write_tree(os.path.join(work, "link-tree"))
    bin_dir = os.path.join(node_modules, ".bin")
    peer_bin = os.path.join(node_modules, ".cmd-shim-bin")  # a dot: pelx skips it
    path_of = platform.path_of
    pelx = platform.pelx + ["link"]
    workers = PEER_WORKERS[platform.key]
    dry_run = pelx + ["--dry-run", path_of(node_modules)]
    link = pelx + [path_of(node_modules)]
    steps = {name: [] for name in ("dry empty", "first", "peer first", "again", "peer again",
                                   "dry full")}
    closing = {}

    def step(name, command):
        seconds, line = timed(command, platform.environment, work)
        steps[name].append(seconds)
        closing.setdefault(name, line)

    for index in range(rounds):
        shutil.rmtree(bin_dir, ignore_errors=True)
        shutil.rmtree(peer_bin, ignore_errors=True)
        step("dry empty", dry_run)
        pairs = [(("first", link),
                  ("peer first", peer_command(platform, workers["first"], node_modules, peer_bin))),
                 (("again", link),
                  ("peer again", peer_command(platform, workers["again"], node_modules, peer_bin)))]
        for pair in pairs:
            for name, command in (pair if index % 2 == 0 else reversed(pair)):
                step(name, command)
        check_files(bin_dir, PELX_FILES_PER_COMMAND)
        check_files(peer_bin, PEER_FILES_PER_COMMAND)
        step("dry full", dry_run)
    shutil.rmtree(os.path.join(work, "link-tree"), ignore_errors=True)
    return steps, closing


def verdict(met, low, high, goal):
    """Met or not, and whether the spread reaches the other side of the goal."""
    text = "met" if met else "NOT met"
    if low <= goal <= high:
        text += ", but the spread reaches across the goal"
    return text


def figure_line(label, values, goal, unit, slowest_goal=None):
    middle, low, high = statistics.median(values), min(values), max(values)
    if unit == "s":
        figure = "%.3f s [%.3f to %.3f]" % (middle, low, high)
    else:
        figure = "%.3f [%.3f to %.3f]" % (middle, low, high)
    judged = ""
    if goal is not None:
        goal_text = "at most %g%s" % (goal, " s" if unit == "s" else "")
        judged = "goal %s: %s" % (goal_text, verdict(middle <= goal, low, high, goal))
        bench_table.record(label.rstrip(":"), figure, goal_text, judged.split(": ", 1)[1])
    if slowest_goal is not None:
        slowest = "met" if high <= slowest_goal else "NOT met"
        judged += "; slowest round at most %g: %s" % (slowest_goal, slowest)
        bench_table.record(label + ", the slowest round", "%.3f" % high,
                           "at most %g" % slowest_goal, slowest)
    print("  %-40s %-26s %s" % (label, figure, judged))


def print_report(platform, steps, closing):
    rounds = len(steps["first"])
    print("pelx link on %d packages with %d commands, %s, against cmd-shim in %d interleaved "
          "rounds" % (PACKAGES, COMMANDS, platform.label, rounds))
    print("(the median, in brackets the fastest and the slowest round; cmd-shim driven by %s):"
          % ", ".join("%d workers for the %s" % (count, "first write" if step == "first"
                                                 else "rewrite")
                      for step, count in PEER_WORKERS[platform.key].items()))
    for label, name in (("pelx link --dry-run, no .bin", "dry empty"),
                        ("pelx link, first link into no .bin", "first"),
                        ("cmd-shim, first write into no .bin", "peer first"),
                        ("pelx link again, nothing to do", "again"),
                        ("cmd-shim again over its full .bin", "peer again"),
                        ("pelx link --dry-run, full .bin", "dry full")):
        figure_line(label + ":", steps[name], platform.seconds_goals.get(name), "s")
    print("  ratios within each round:")
    for label, name in (("first link, pelx / cmd-shim", "first"),
                        ("re-link, pelx / cmd-shim", "again")):
        ratios = [mine / theirs for mine, theirs in zip(steps[name], steps["peer " + name])]
        figure_line(label, ratios, platform.ratio_goals[name], "",
                    platform.slowest_goals.get(name))
    figure_line("dry run, no .bin / full .bin",
                [empty / full for empty, full in zip(steps["dry empty"], steps["dry full"])],
                DRY_RUN_GOAL, "")
    for name in ("dry empty", "first", "again", "dry full", "peer first"):
        print("  %-12s said: %s" % ("cmd-shim" if name.startswith("peer") else "pelx", closing[name]))


def run_library(platform, work, rounds=ROUNDS):
    """Times the library's side against pelx link in interleaved rounds;
    gives the seconds of each step by name, a list over the rounds, pelx's
    closing lines of the first round, and the load average (of the last
    minute) before and after the rounds."""
    loads = [os.getloadavg()[0]]
    root = os.path.join(work, "link-tree")
    node_modules = write_tree(root)
    bin_dir = os.path.join(node_modules, ".bin")
    bare_bin = os.path.join(node_modules, ".bare-bin")  # a dot: pelx skips it
    path_of = platform.path_of
    bin_maps = path_of(os.path.join(root, BIN_MAPS))
    commands = {"": platform.pelx + ["link", path_of(node_modules)],
                "library ": platform.library + [bin_maps, path_of(node_modules)]}
    dry_runs = {"": platform.pelx + ["link", "--dry-run", path_of(node_modules)],
                "library ": platform.library + [bin_maps, path_of(node_modules), "--dry-run"]}
    # The floor on its fastest threads, and on the link engine's (bare_writes'
    # own count when it is given none).
    bares = {"bare first": platform.bare + [bin_maps, path_of(bare_bin),
                                            str(BARE_THREADS[platform.key])],
             "bare engine": platform.bare + [bin_maps, path_of(bare_bin)],
             # The same with the first image written whole: what a first link
             # pays for a NAME.exe that is never a part of the image.
             "bare whole": platform.bare + [bin_maps, path_of(bare_bin), "whole"]}
    # What every record must be after each step: a writer that placed fewer
    # commands, or found the other's files not right, did other work.
    outcome = {"first": "linked", "again": "unchanged", "dry": "linked"}
    steps = {writer + name: [] for writer in commands for name in outcome}
    steps.update({name: [] for name in bares})
    closing = {}

    def bare_step(name):
        shutil.rmtree(bare_bin, ignore_errors=True)
        said = json.loads(timed(bares[name], platform.environment, work)[1])
        check_files(bare_bin, PELX_FILES_PER_COMMAND)
        steps[name].append(said["seconds"])

    def step(writer, name):
        command = (dry_runs if name == "dry" else commands)[writer]
        seconds, line = timed(command, platform.environment, work)
        if writer:
            said = json.loads(line)
            if said["records"] != COMMANDS or said["outcomes"] != {outcome[name]: COMMANDS}:
                raise SystemExit("bench: the library's %s gave %s, not %d %s" % (
                    name, line, COMMANDS, outcome[name]))
            seconds = said["seconds"]
        else:
            closing.setdefault(name, line)
        steps[writer + name].append(seconds)

    def first_step(writer):
        shutil.rmtree(bin_dir, ignore_errors=True)
        step(writer, "first")
        check_files(bin_dir, PELX_FILES_PER_COMMAND)

    for index in range(rounds):
        writers = list(commands) if index % 2 == 0 else list(reversed(commands))
        # The dry runs, into no .bin: what each writer does but its writes.
        shutil.rmtree(bin_dir, ignore_errors=True)
        for writer in writers:
            step(writer, "dry")
        # The first links and the two floors, each round in a new order.
        firsts = [lambda writer=writer: first_step(writer) for writer in writers]
        firsts += [lambda name=name: bare_step(name) for name in bares]
        shift = index % len(firsts)
        for first in firsts[shift:] + firsts[:shift]:
            first()
        # Each re-link runs over the .bin that the last writer left, so the
        # library's finds pelx's files right, or pelx the library's.
        for writer in writers:
            step(writer, "again")
    shutil.rmtree(root, ignore_errors=True)
    loads.append(os.getloadavg()[0])
    return steps, closing, loads


def median_of_rounds(values):
    return statistics.median(values) if values else 0.0


def print_library_report(platform, steps, closing, loads):
    rounds = len(steps["first"])
    print("the library placing the %d commands from their bin maps (pel_shim_link_packages), %s,"
          % (COMMANDS, LIBRARY_LABELS[platform.key]))
    print("against pelx link of the same tree, in %d interleaved rounds (load average %.2f before,"
          " %.2f after)" % (rounds, *loads))
    print("(the median, in brackets the fastest and the slowest round; the library's call timed by")
    print("its program, the bin maps read before; pelx as a process, as a hook starts it):")
    for label, name in (("library, first link into no .bin", "library first"),
                        ("pelx link, first link into no .bin", "first"),
                        ("bare writes, the floor of a first link", "bare first"),
                        ("bare writes on the engine's threads", "bare engine"),
                        ("the same, the first image written whole", "bare whole"),
                        ("library --dry-run, no .bin", "library dry"),
                        ("pelx link --dry-run, no .bin", "dry"),
                        ("library again, nothing to do", "library again"),
                        ("pelx link again, nothing to do", "again")):
        figure_line(label + ":", steps[name], None, "s")
    print("  ratios within each round, F the floor (bare writes on their fastest %d threads):"
          % BARE_THREADS[platform.key])
    for label, mine, goal in (("first link, library / F", "library first", FLOOR_GOALS["library"]),
                              ("first link, pelx link / F", "first", FLOOR_GOALS["pelx"])):
        figure_line(label, [one / bare for one, bare in zip(steps[mine], steps["bare first"])],
                    goal, "")
    figure_line("first link, first image whole / in place",
                [mine / theirs for mine, theirs in zip(steps["bare whole"], steps["bare engine"])],
                WHOLE_IMAGE_GOAL, "")
    figure_line("first link, library / pelx link",
                [mine / theirs for mine, theirs in zip(steps["library first"], steps["first"])],
                None, "")
    figure_line("re-link, library / pelx link",
                [mine / theirs for mine, theirs in zip(steps["library again"], steps["again"])],
                LIBRARY_GOAL, "")
    # Where the time above the floor goes, each part the median over the
    # rounds of its difference within the round: the engine plans every
    # command (reads each target's first line, encodes and checks its bin
    # metadata: its dry run) and writes it; what is left of the library's
    # time past its dry run and the floor on the engine's threads is what
    # its writes add to the floor's, less what of the plan goes on beside
    # the writes (below zero where more of it does). pelx link adds its
    # process, the listing of node_modules and the package.json files.
    def parts(*pairs):
        return median_of_rounds([sum(sign * steps[name][at] for sign, name in pairs)
                                 for at in range(rounds)])

    print("  where the first link's time above F goes (medians of the differences within a round):")
    for label, pairs in (
            ("library less F", ((1, "library first"), (-1, "bare first"))),
            ("  the engine's threads: the floor on them less F",
             ((1, "bare engine"), (-1, "bare first"))),
            ("  the plan: the library's dry run", ((1, "library dry"),)),
            ("  the rest: the library less its dry run, less the floor on the engine's threads",
             ((1, "library first"), (-1, "library dry"), (-1, "bare engine"))),
            ("pelx link less the library", ((1, "first"), (-1, "library first"))),
            ("  of its dry run: pelx link's less the library's",
             ((1, "dry"), (-1, "library dry")))):
        print("    %-80s %+.3f s" % (label, parts(*pairs)))
    for name in ("first", "again"):
        print("  pelx said: %s" % closing[name])


def sweep(platform, work, rounds=SWEEP_ROUNDS, counts=SWEEP_WORKERS):
    """The peer alone with each number of workers of `counts`: in each round
    its first write into no .bin and its rewrite over the full one, the
    counts in a new order each round so that drift reaches them alike. Prints
    each run as it ends (a run that fails is told and left out), then the
    median seconds by count and the fastest count of each step."""
    node_modules = write_tree(os.path.join(work, "link-tree"))
    peer_bin = os.path.join(node_modules, ".cmd-shim-bin")
    seconds = {(count, step): [] for count in counts for step in ("first", "again")}
    print("cmd-shim alone %s by its number of workers, %d commands, in %d rounds:"
          % (platform.label, COMMANDS, rounds), flush=True)
    for index in range(rounds):
        order = list(counts)
        order = order[index % len(order):] + order[:index % len(order)]
        for count in order if index % 2 == 0 else reversed(order):
            shutil.rmtree(peer_bin, ignore_errors=True)
            command = peer_command(platform, count, node_modules, peer_bin)
            for step in ("first", "again"):
                try:
                    taken = timed(command, platform.environment, work)[0]
                    check_files(peer_bin, PEER_FILES_PER_COMMAND)
                except SystemExit as failure:
                    print("  round %d, %d workers, %s: %s" % (index + 1, count, step, failure),
                          flush=True)
                    break
                seconds[(count, step)].append(taken)
                print("  round %d, %d workers, %s: %.3f s" % (index + 1, count, step, taken),
                      flush=True)
    shutil.rmtree(os.path.join(work, "link-tree"), ignore_errors=True)
    print("the median of the rounds (in brackets the fastest and the slowest):")
    print("  %-8s %-26s %s" % ("workers", "first write, s", "rewrite, s"))

    def figure(values):
        if not values:
            return "(failed)"
        return "%.3f [%.3f to %.3f]" % (statistics.median(values), min(values), max(values))

    for count in counts:
        print("  %-8d %-26s %s" % (count, figure(seconds[(count, "first")]),
                                   figure(seconds[(count, "again")])))
    for step in ("first", "again"):
        measured = [count for count in counts if seconds[(count, step)]]
        best = min(measured, key=lambda count: statistics.median(seconds[(count, step)]))
        print("  fastest %s: %d workers (the benchmark uses %d)" % (
            "first write" if step == "first" else "rewrite", best, PEER_WORKERS[platform.key][step]))


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    platform = host_platform(argv[1])
    work = os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    bench_table.begin("link-host", "")
    steps, closing = run(platform, work, int(argv[3]) if len(argv) == 4 else ROUNDS)
    print_report(platform, steps, closing)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
