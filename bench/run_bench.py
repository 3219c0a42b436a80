#!/usr/bin/env python3
"""The benchmark behind `make bench`.

Lays out the benchmark tree in a temporary directory, runs launch_bench.exe
under Wine in the checkout's prefix (scripts/wine-session), runs the host
benchmark of the shim's own work, times `pelx link` on a large tree
(link_bench.py), and prints the image's size and imports, then each figure
against its goal."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import link_bench

# The Wine and the checkout's prefix, as the Makefile chose them.
WINE64 = os.environ.get("PEL_WINE64")
WINESERVER = os.environ.get("PEL_WINESERVER")
WINE_PREFIX = os.environ.get("PEL_WINE_PREFIX")
WINE_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                            "wine-session")
FETCH_NODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                          "fetch-node")
IMAGE_GOAL_BYTES = 4096  # one NTFS cluster
OWN_WORK_GOAL_PERCENT = 1.0
# With the real Node.js: the shim's cost against Node's own start, and
# against the batch-file shim's cost.
NODE_START_GOAL_PERCENT = 1.0
BATCH_SHIM_GOAL_SHARE = 0.1
# A hang, not a slow machine: every launch is a few milliseconds, and one of
# Node.js about a second.
SECONDS_PER_LAUNCH_LIMIT = 2
SECONDS_PER_NODE_LAUNCH_LIMIT = 20


def dos_path(path):
    """The path as a Windows program sees it through drive Z:, which maps /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_environment():
    environment = dict(os.environ)
    environment.update({"WINEPREFIX": WINE_PREFIX, "WINEDEBUG": "-all"})
    # The benchmark builds the PATH of each launch itself.
    environment.pop("WINEPATH", None)
    return environment


def run_launch_benchmark(args, tree):
    """Runs launch_bench.exe; gives its report and the rows' medians in ms."""
    report_path = os.path.join(args.work, "launch_bench.txt")
    errors_path = os.path.join(args.work, "launch_bench.err")
    image = os.path.join(args.windows_build, "bench", "launch_bench.exe")
    node_directory = os.path.dirname(node_image())
    # One server for the whole run; it ends by itself a minute after it.
    subprocess.run([WINE_SESSION, "start", WINE64, WINESERVER, WINE_PREFIX], check=True)
    # Output to files, not pipes: nothing Wine keeps running can hold them.
    with open(report_path, "w") as report, open(errors_path, "w") as errors:
        try:
            subprocess.run([WINE64, image, str(args.runs), dos_path(tree), str(args.node_runs),
                            dos_path(node_directory)],
                           env=wine_environment(), stdin=subprocess.DEVNULL, stdout=report,
                           stderr=errors, cwd=tree, check=True,
                           timeout=60 + args.runs * 6 * SECONDS_PER_LAUNCH_LIMIT +
                           (args.node_runs + 2) * 3 * SECONDS_PER_NODE_LAUNCH_LIMIT)
        except subprocess.CalledProcessError as failure:
            with open(errors_path) as text:
                sys.stderr.write(text.read())
            raise SystemExit("bench: launch_bench.exe failed (%s)" % failure.returncode)
    with open(report_path) as text:
        report = text.read()
    medians = {}
    for line in report.splitlines():
        match = re.match(r"^([1-9]) .*?\s(-?[0-9.]+)\s+(-?[0-9.]+)\s+(-?[0-9.]+)$", line)
        if match:
            medians[int(match.group(1))] = float(match.group(2))
    if len(medians) != 9:
        raise SystemExit("bench: launch_bench.exe printed no table:\n" + report)
    return report, medians


def node_image():
    """node.exe of the pinned Node.js for Windows, which `make deps` fetches."""
    path = subprocess.run([FETCH_NODE, "--path"], check=True, capture_output=True,
                          text=True).stdout.strip()
    if not os.path.isfile(path):
        raise SystemExit("bench: %s does not exist; `make deps` downloads it" % path)
    return path


def run_host_benchmark(args):
    """Runs the host benchmark with its own report; gives its results by name."""
    image = os.path.join(args.host_build, "bench", "host", "shim_work_benchmark")
    results_path = os.path.join(args.work, "shim_work_benchmark.json")
    subprocess.run([image, "--benchmark_out=" + results_path, "--benchmark_out_format=json"],
                   check=True)
    with open(results_path) as text:
        results = json.load(text)
    times = {}
    for result in results["benchmarks"]:
        if result.get("run_type") == "iteration" and "error_occurred" not in result:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[result["time_unit"]]
            times[result["name"]] = result["real_time"] * scale
    return times


def machine_description():
    """What the figures were measured on: CPUs, model, Wine, load."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as text:
        for line in text:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    wine = subprocess.run([WINE64, "--version"], capture_output=True, text=True).stdout.strip()
    load = ", ".join("%.2f" % value for value in os.getloadavg())
    return "%d CPUs (%s), %s, load average %s" % (len(os.sched_getaffinity(0)), model, wine,
                                                  load)


def image_figures(image):
    size = os.path.getsize(image)
    imports = subprocess.run(["llvm-readobj", "--coff-imports", image], check=True,
                             capture_output=True, text=True).stdout
    libraries = re.findall(r"^\s*Name: (\S+)", imports, re.MULTILINE)
    symbols = re.findall(r"^\s*Symbol: (\S+)", imports, re.MULTILINE)
    return size, libraries, symbols


def node_goals(medians):
    """The real-Node rows against their goals: each launcher's cost over node
    started directly (row 8), in ms and as a share of that Node start."""
    node_start = medians[8]
    shim_cost = medians[7] - node_start
    batch_cost = medians[9] - node_start
    print()
    print("with the real Node.js (one Node start = %.3f ms, the median of row 8):" % node_start)
    for label, cost in (("shim", shim_cost), ("batch-file shim", batch_cost)):
        print("  %-16s %+9.3f ms = %6.2f%% of a Node start" % (label + ":", cost,
                                                              100 * cost / node_start))
    met = shim_cost < NODE_START_GOAL_PERCENT / 100 * node_start
    print("  goal: the shim's cost under %g%% of a Node start: %s" % (
        NODE_START_GOAL_PERCENT, "met" if met else "NOT met"))
    if batch_cost > 0:
        share = "%.3f of it" % (shim_cost / batch_cost)
    else:
        share = "the batch-file shim cost nothing"
    met = batch_cost > 0 and shim_cost < BATCH_SHIM_GOAL_SHARE * batch_cost
    print("  goal: the shim's cost under %g of the batch-file shim's (%s): %s" % (
        BATCH_SHIM_GOAL_SHARE, share, "met" if met else "NOT met"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--host-build", required=True)
    parser.add_argument("--work", required=True, help="directory for the results")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--node-runs", type=int, default=40,
                        help="rounds of the rows with the real Node.js")
    args = parser.parse_args()
    if not (WINE64 and WINESERVER and WINE_PREFIX):
        raise SystemExit("bench: PEL_WINE64, PEL_WINESERVER and PEL_WINE_PREFIX are not set; "
                         "run it with make bench")
    if not 1 <= args.runs <= 100000:
        raise SystemExit("bench: BENCH_RUNS must be from 1 to 100000")
    if not 1 <= args.node_runs <= 100000:
        raise SystemExit("bench: BENCH_NODE_RUNS must be from 1 to 100000")
    # Wine and the programs run in the tree want whole paths.
    for name in ("windows_build", "host_build", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.work, exist_ok=True)
    shim = os.path.join(args.windows_build, "pel-shim.exe")

    print("bench: on %s" % machine_description(), flush=True)
    tree = tempfile.mkdtemp(prefix="pel-bench-")
    try:
        subprocess.run([os.path.join(args.host_build, "bench", "host", "bench_tree"), tree, shim,
                        os.path.join(args.windows_build, "tests", "wine", "programs", "probe.exe"),
                        os.path.join(args.windows_build, "bench", "empty.exe")], check=True)
        print("bench: %d rounds of six launches and %d rounds of three with Node.js under Wine, "
              "in %s" % (args.runs + 1, args.node_runs + 1, tree), flush=True)
        report, medians = run_launch_benchmark(args, tree)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    print()
    print(report)

    times = run_host_benchmark(args)
    print()

    link_rows, link_closing = link_bench.run([os.path.join(args.host_build, "pelx")], args.work)
    link_bench.print_rows("on the host", link_rows, link_closing)
    print()

    size, libraries, symbols = image_figures(shim)
    print("image %s: %d bytes, %d imports from %s" % (os.path.basename(shim), size, len(symbols),
                                                      ", ".join(libraries)))

    process_start_ns = medians[6] * 1e6
    print()
    print("against the goals (one process start = %.3f ms, the median of row 6):" % medians[6])
    # A launch's own work: the tail of its own command line, then the
    # decoding and the assembly. The largest own command line and the largest
    # file can come together (a long program name, a short tail).
    for label, names in (("typical launch", ("BM_decode_and_build_typical",
                                             "BM_skip_program_name/64")),
                         ("largest launch", ("BM_decode_and_build_by_size/32768",
                                             "BM_skip_program_name/32767"))):
        if all(name in times for name in names):
            own_ns = sum(times[name] for name in names)
            print("  own work, %-16s %9.3f us = %.2g%% of a process start  (goal: under %g%%)"
                  % (label + ":", own_ns / 1e3, 100 * own_ns / process_start_ns,
                     OWN_WORK_GOAL_PERCENT))
    print("  image: %d bytes, %s the goal of at most %d" % (
        size, "within" if size <= IMAGE_GOAL_BYTES else "%d over" % (size - IMAGE_GOAL_BYTES),
        IMAGE_GOAL_BYTES))
    node_goals(medians)
    print("bench: done, load average now %s" % ", ".join("%.2f" % v for v in os.getloadavg()))


if __name__ == "__main__":
    main()
