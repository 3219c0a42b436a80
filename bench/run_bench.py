#!/usr/bin/env python3
"""The benchmark behind `make bench`.

Lays out the benchmark tree in a temporary directory, runs launch_bench.exe
under Wine in the checkout's prefix (scripts/wine-session), runs the host
benchmark of the shim's own work, times `pelx link` and `pelx.exe link`
(under Wine) on a large tree, and the C library placing the same commands
against them (link_bench.py), and prints the image's size,
imports and where its bytes go (image_budget.py), then each figure against
its goal. Of the ARM64 image only the size is given: timings under the
emulator say nothing of a real ARM machine."""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import bench_table
import image_budget
import link_bench

# The Wine and the checkout's prefix, as the Makefile chose them.
WINE64 = os.environ.get("PEL_WINE64")
WINESERVER = os.environ.get("PEL_WINESERVER")
WINE_PREFIX = os.environ.get("PEL_WINE_PREFIX")
WINE_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                            "wine-session")
FETCH_NODE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                          "fetch-node")
IMAGE_GOAL_BYTES = 4096  # one NTFS cluster, for the image of either machine
OWN_WORK_GOAL_PERCENT = 1.0
# With the real Node.js: the shim's cost against Node's own start, and
# against the batch-file shim's cost.
NODE_START_GOAL_PERCENT = 1.0
BATCH_SHIM_GOAL_SHARE = 0.1
# A hang, not a slow machine: every launch is a few milliseconds, and one of
# Node.js about a second.
SECONDS_PER_LAUNCH_LIMIT = 2
SECONDS_PER_NODE_LAUNCH_LIMIT = 20
# The shim's overhead in process starts, and against the batch-file shim's.
OVERHEAD_GOAL = 1.05
AGAINST_BATCH_GOAL = 0.55
# The spread of a launch figure: the 5th to the 95th percentile of the figure
# over resamplings of the run's rounds (each round keeps its six launches).
RESAMPLINGS = 1000
SPREAD_PERCENTILES = (5, 95)
# The host benchmark runs this often; its spread is the fastest to the slowest.
HOST_REPETITIONS = 3
# Debian builds Google Benchmark without NDEBUG, and the library says so.
DEBUG_LIBRARY_WARNING = "***WARNING*** Library was built as DEBUG"
DEBUG_LIBRARY_NOTE = (
    "bench: this does not affect the figures: the timed loop (`for (auto _ : state)`) is\n"
    "bench: inlined from the library's header into this project's benchmark, built with\n"
    "bench: -O2 -DNDEBUG; the library's own code runs before and after each timed batch.")
# The rows of launch_bench.exe by their keys: rows 1 to 6, with the probe,
# run in rounds of their own, and rows 7 to 9 with the real Node.js in theirs.
PROBE_ROWS = ("probe_direct", "shim_direct", "shim_node", "shim_pel_fallback", "batch_shim",
              "empty_program")
NODE_ROWS = ("node_shim", "node_direct", "node_batch_shim")
# What a run of the benchmark can be made of: the launch rows (with the shim's
# own work and the image), the link rows on each platform, the library's
# placing of the same commands against pelx link on each, and the sweep of
# the peer's workers on each, which only sets link_bench.PEER_WORKERS.
PARTS = ("launch", "link-host", "link-wine", "library-host", "library-wine", "peer-sweep-host",
         "peer-sweep-wine")
DEFAULT_PARTS = ("launch", "link-host", "link-wine", "library-host", "library-wine")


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
    """Runs launch_bench.exe; gives its table, its rounds of rows 1 to 6 and its
    rounds of rows 7 to 9, each round a launch in ns by row key."""
    report_path = os.path.join(args.work, "launch_bench.json")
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
                           timeout=60 + args.runs * len(PROBE_ROWS) * SECONDS_PER_LAUNCH_LIMIT +
                           (args.node_runs + 2) * len(NODE_ROWS) * SECONDS_PER_NODE_LAUNCH_LIMIT)
        except subprocess.CalledProcessError as failure:
            with open(errors_path) as text:
                sys.stderr.write(text.read())
            raise SystemExit("bench: launch_bench.exe failed (%s)" % failure.returncode)
    with open(report_path) as text:
        report = json.load(text)
    rows = {row["key"]: row for row in report["rows"]}
    if (set(rows) != set(PROBE_ROWS + NODE_ROWS) or
            any(len(rows[key]["samples"]) != args.runs for key in PROBE_ROWS) or
            any(len(rows[key]["samples"]) != args.node_runs for key in NODE_ROWS)):
        raise SystemExit("bench: launch_bench.exe did not give the rows %s with %d launches each "
                         "and %s with %d" % (", ".join(PROBE_ROWS), args.runs,
                                             ", ".join(NODE_ROWS), args.node_runs))
    return (launch_table(report), rounds_of(rows, PROBE_ROWS, args.runs),
            rounds_of(rows, NODE_ROWS, args.node_runs))


def rounds_of(rows, keys, count):
    """The rounds of the rows `keys`, each a launch in ns by key."""
    return [{key: rows[key]["samples"][index] for key in keys} for index in range(count)]


def launch_table(report):
    """Each row's median, 90th percentile and fastest launch, in milliseconds."""
    lines = ["launch benchmark: %d runs of rows 1 to 6 and %d of rows 7 to 9, each set in "
             "interleaved\n" % (report["runs"], report["node_runs"]),
             "rounds of its own; milliseconds from CreateProcessW to the end of the wait\n",
             "for the child\n", "\n", "%-46s   median      p90  fastest\n" % "row"]
    for row in report["rows"]:
        samples = row["samples"]
        # Whole microseconds, shown as milliseconds.
        figures = [int(figure) // 1000 / 1000 for figure in
                   (percentile(samples, 50), percentile(samples, 90), min(samples))]
        lines.append("%-46s%9.3f%9.3f%9.3f\n" % (row["label"], *figures))
    lines.append("\nlaunches that Wine failed to start (ERROR_INTERNAL_ERROR) and that were\n"
                 "started again: %d\n" % report["started_again"])
    return "".join(lines)


def node_image():
    """node.exe of the pinned Node.js for Windows, which `make deps` fetches: the 22 line,
    for Node.js 24 does not start under Wine 8."""
    path = subprocess.run([FETCH_NODE, "--path", "22"], check=True, capture_output=True,
                          text=True).stdout.strip()
    if not os.path.isfile(path):
        raise SystemExit("bench: %s does not exist; `make deps` downloads it" % path)
    return path


def percentile(values, percent):
    """Interpolated between the ranks of the sorted values."""
    ordered = sorted(values)
    position = percent / 100 * (len(ordered) - 1)
    low = int(position)
    if low + 1 == len(ordered):
        return ordered[low]
    return ordered[low] + (ordered[low + 1] - ordered[low]) * (position - low)


def medians_of(rounds):
    return {key: percentile([one[key] for one in rounds], 50) for key in rounds[0]}


def launch_ratios(rounds):
    """The figures of the goals of rows 1 to 6, from the rows' medians over these rounds."""
    median = medians_of(rounds)
    direct, process_start = median["probe_direct"], median["empty_program"]
    return {
        "directly": (median["shim_direct"] - direct) / process_start,
        "node": (median["shim_node"] - direct) / process_start,
        "fallback": (median["shim_pel_fallback"] - direct) / process_start,
        "against batch": (median["shim_direct"] - direct) / (median["batch_shim"] - direct),
    }


def node_ratios(rounds):
    """The figures of the goals of rows 7 to 9: the shim's cost over node
    started directly (row 8), as a share of that Node start and of the
    batch-file shim's cost."""
    median = medians_of(rounds)
    node_start = median["node_direct"]
    shim_cost = median["node_shim"] - node_start
    batch_cost = median["node_batch_shim"] - node_start
    return {
        "node start": 100 * shim_cost / node_start,
        # A batch-file shim that costs nothing leaves the shim no share to meet.
        "against batch": shim_cost / batch_cost if batch_cost > 0 else float("inf"),
    }


def spreads_of(ratios, rounds):
    """Each figure's spread over resamplings of the rounds, as (low, high)."""
    chance = random.Random(1)
    # Fewer resamplings for very long runs, so that this takes seconds at most.
    resamplings = max(100, min(RESAMPLINGS, 2000000 // len(rounds)))
    figures = {}
    for _ in range(resamplings):
        sample = [rounds[chance.randrange(len(rounds))] for _ in rounds]
        for name, value in ratios(sample).items():
            figures.setdefault(name, []).append(value)
    return {name: tuple(percentile(values, p) for p in SPREAD_PERCENTILES)
            for name, values in figures.items()}


def run_host_benchmark(args):
    """Runs the host benchmark, shows its console report, and gives each
    result's times over the repetitions, in ns, by name."""
    image = os.path.join(args.host_build, "bench", "host", "shim_work_benchmark")
    results_path = os.path.join(args.work, "shim_work_benchmark.json")
    console = subprocess.run([image, "--benchmark_out=" + results_path,
                              "--benchmark_out_format=json",
                              "--benchmark_repetitions=%d" % HOST_REPETITIONS,
                              "--benchmark_display_aggregates_only=true"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True).stdout
    for line in console.splitlines():
        # Of the repetitions' aggregates, the console shows the medians.
        if re.match(r"^BM_\S+_(mean|stddev|cv)\s", line):
            continue
        print(line)
        if line.startswith(DEBUG_LIBRARY_WARNING):
            print(DEBUG_LIBRARY_NOTE)
    with open(results_path) as text:
        results = json.load(text)
    times = {}
    for result in results["benchmarks"]:
        if result.get("run_type") == "iteration" and "error_occurred" not in result:
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[result["time_unit"]]
            times.setdefault(result["name"], []).append(result["real_time"] * scale)
    return times


def machine_description():
    """What the figures were measured on: CPUs, model, Wine."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as text:
        for line in text:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    wine = subprocess.run([WINE64, "--version"], capture_output=True, text=True).stdout.strip()
    return "%d CPUs (%s), %s" % (len(os.sched_getaffinity(0)), model, wine)


def image_figures(image):
    size = os.path.getsize(image)
    imports = subprocess.run(["llvm-readobj", "--coff-imports", image], check=True,
                             capture_output=True, text=True).stdout
    libraries = re.findall(r"^\s*Name: (\S+)", imports, re.MULTILINE)
    symbols = re.findall(r"^\s*Symbol: (\S+)", imports, re.MULTILINE)
    return size, libraries, symbols


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--windows-arm64-build", required=True)
    parser.add_argument("--host-build", required=True)
    parser.add_argument("--windows-pelx", required=True, help="pelx.exe")
    parser.add_argument("--windows-link-packages", required=True,
                        help="link_packages.exe, beside the DLL it calls")
    parser.add_argument("--work", required=True, help="directory for the results")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--node-runs", type=int, default=40,
                        help="rounds of the rows with the real Node.js")
    parser.add_argument("--link-rounds", type=int, default=link_bench.ROUNDS,
                        help="rounds of pelx link against cmd-shim, on each platform")
    parser.add_argument("--sweep-workers", default=",".join(map(str, link_bench.SWEEP_WORKERS)),
                        help="the numbers of cmd-shim's workers that the peer sweep times")
    parser.add_argument("--parts", default=",".join(DEFAULT_PARTS),
                        help="what to run, of %s (by default %s)" % (
                            ", ".join(PARTS), ", ".join(DEFAULT_PARTS)))
    args = parser.parse_args()
    parts = args.parts.split(",")
    if not parts or any(part not in PARTS for part in parts):
        raise SystemExit("bench: BENCH_PARTS is a list of %s, split by commas" % ", ".join(PARTS))
    if not (WINE64 and WINESERVER and WINE_PREFIX):
        raise SystemExit("bench: PEL_WINE64, PEL_WINESERVER and PEL_WINE_PREFIX are not set; "
                         "run it with make bench")
    if not 1 <= args.runs <= 100000:
        raise SystemExit("bench: BENCH_RUNS must be from 1 to 100000")
    if not 1 <= args.node_runs <= 100000:
        raise SystemExit("bench: BENCH_NODE_RUNS must be from 1 to 100000")
    # Wine and the programs run in the tree want whole paths.
    for name in ("windows_build", "windows_arm64_build", "host_build", "windows_pelx",
                 "windows_link_packages", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.work, exist_ok=True)

    machine = machine_description()
    commit = bench_table.commit_of_checkout()
    print("bench: on %s, load average %s, commit %s" % (
        machine, ", ".join("%.2f" % value for value in os.getloadavg()), commit), flush=True)
    host_pelx = os.path.join(args.host_build, "pelx")
    host_library = os.path.join(args.host_build, "bench", "library", "link_packages")
    platforms = {"host": lambda: link_bench.host_platform(host_pelx, host_library),
                 "wine": lambda: link_bench.wine_platform(WINE64, args.windows_pelx, node_image(),
                                                          args.windows_link_packages,
                                                          wine_environment(), dos_path)}
    if any(part != "launch" for part in parts):
        subprocess.run([WINE_SESSION, "start", WINE64, WINESERVER, WINE_PREFIX], check=True)
    for key in ("host", "wine"):
        if "peer-sweep-" + key in parts:
            link_bench.sweep(platforms[key](), args.work, args.link_rounds,
                             [int(count) for count in args.sweep_workers.split(",")])
            print(flush=True)
    if "launch" in parts:
        bench_table.begin("launch", machine)
        run_launch_rows(args)
    for key in ("host", "wine"):
        if "link-" + key in parts:
            bench_table.begin("link-" + key, machine)
            platform = platforms[key]()
            link_bench.print_report(platform, *link_bench.run(platform, args.work,
                                                              args.link_rounds))
            print(flush=True)
        if "library-" + key in parts:
            bench_table.begin("library-" + key, machine)
            platform = platforms[key]()
            link_bench.print_library_report(platform, *link_bench.run_library(
                platform, args.work, args.link_rounds))
            print(flush=True)
    if bench_table.runs:
        bench_table.write(commit)
    print("bench: done, load average now %s" % ", ".join("%.2f" % v for v in os.getloadavg()))


def run_launch_rows(args):
    """The launches under Wine, the shim's own work on the host and the
    image's size, each against its goals."""
    shim = os.path.join(args.windows_build, "pel-shim.exe")
    tree = tempfile.mkdtemp(prefix="pel-bench-")
    try:
        subprocess.run([os.path.join(args.host_build, "bench", "host", "bench_tree"), tree, shim,
                        os.path.join(args.windows_build, "tests", "wine", "programs", "probe.exe"),
                        os.path.join(args.windows_build, "bench", "empty.exe")], check=True)
        print("bench: %d rounds of six launches and %d rounds of three with Node.js under Wine, "
              "in %s" % (args.runs + 1, args.node_runs + 1, tree), flush=True)
        report, rounds, node_rounds = run_launch_benchmark(args, tree)
    finally:
        shutil.rmtree(tree, ignore_errors=True)
    print()
    print(report)

    times = run_host_benchmark(args)
    print()

    sizes = {}
    for machine, build in (("x64", args.windows_build), ("ARM64", args.windows_arm64_build)):
        size, libraries, symbols = image_figures(os.path.join(build, "pel-shim.exe"))
        sizes[machine] = size
        print("%s image pel-shim.exe: %d bytes, %d imports from %s" % (
            machine, size, len(symbols), ", ".join(libraries)))
        image_budget.main(os.path.join(build, "pel-shim.exe"), os.path.join(build, "pel-shim.map"))

    ratios = launch_ratios(rounds)
    spreads = spreads_of(launch_ratios, rounds)
    process_start_ns = medians_of(rounds)["empty_program"]
    print()
    print("against the goals, each with this run's spread in brackets:")
    print("  (launches: the %dth to %dth percentile over resamplings of the rounds;"
          % SPREAD_PERCENTILES)
    print("   own work: the fastest to the slowest of %d repetitions, against the median"
          % HOST_REPETITIONS)
    print("   process start of %.3f ms, row 6)" % (process_start_ns / 1e6))
    for label, name, goal in (("overhead, target directly", "directly", OVERHEAD_GOAL),
                              ("overhead, interpreter node", "node", OVERHEAD_GOAL),
                              ("overhead, node to pel fallback", "fallback", None),
                              ("against the batch-file shim's", "against batch",
                               AGAINST_BATCH_GOAL)):
        low, high = spreads[name]
        figure = "%.2f [%.2f to %.2f]" % (ratios[name], low, high)
        if goal is None:
            verdict = "no goal of its own"
        else:
            verdict = "goal at most %.2f: %s" % (goal, judged(ratios[name] <= goal, low, high,
                                                              goal))
        print("  %-31s %-30s %s" % (label, figure, verdict))
        if goal is not None:
            bench_table.record(label, figure, "at most %.2f" % goal, verdict.split(": ", 1)[1])
    # A launch's own work: the tail of its own command line, then the
    # decoding and the assembly. The largest own command line and the largest
    # file can come together (a long program name, a short tail).
    for label, names in (("own work, typical launch", ("BM_decode_and_build_typical",
                                                       "BM_skip_program_name/64")),
                         ("own work, largest launch", ("BM_decode_and_build_by_size/32768",
                                                       "BM_skip_program_name/32767"))):
        if not all(name in times for name in names):
            print("  %-31s not measured" % label)
            continue
        share = [100 * sum(f(times[name]) for name in names) / process_start_ns
                 for f in (lambda values: percentile(values, 50), min, max)]
        figure = "%.2g%% [%.2g%% to %.2g%%]" % tuple(share)
        verdict = judged(share[0] < OWN_WORK_GOAL_PERCENT, share[1], share[2],
                         OWN_WORK_GOAL_PERCENT)
        print("  %-31s %-30s goal under %g%%: %s" % (label, figure, OWN_WORK_GOAL_PERCENT,
                                                     verdict))
        bench_table.record(label, figure, "under %g%%" % OWN_WORK_GOAL_PERCENT, verdict)
    for label, size, goal in (("image", sizes["x64"], IMAGE_GOAL_BYTES),
                              ("ARM64 image (no timings)", sizes["ARM64"], IMAGE_GOAL_BYTES)):
        verdict = ("met" if size <= goal else
                   "not met, %d bytes over (with this build's constants)" % (size - goal))
        print("  %-31s %-30s goal at most %d: %s" % (label, "%d bytes" % size, goal, verdict))
        bench_table.record(label, "%d bytes" % size, "at most %d bytes" % goal, verdict)
    figures, spreads = node_ratios(node_rounds), spreads_of(node_ratios, node_rounds)
    print("  with the real Node.js, the shim's cost over node started directly (row 8):")
    for label, name, figure_format, goal, goal_text in (
            ("as a share of a Node start", "node start", "%.2f%%", NODE_START_GOAL_PERCENT,
             "goal under %g%%" % NODE_START_GOAL_PERCENT),
            ("against the batch-file shim's", "against batch", "%.3f", BATCH_SHIM_GOAL_SHARE,
             "goal under %g" % BATCH_SHIM_GOAL_SHARE)):
        low, high = spreads[name]
        figure = (figure_format + " [" + figure_format + " to " + figure_format + "]") % (
            figures[name], low, high)
        verdict = judged(figures[name] < goal, low, high, goal)
        print("  %-31s %-30s %s: %s" % (label, figure, goal_text, verdict))
        bench_table.record("with the real Node.js, " + label, figure,
                           goal_text.replace("goal ", ""), verdict)
    print(flush=True)


def judged(met, low, high, goal):
    """Met or not, and whether the run's spread reaches the other side of the goal."""
    verdict = "met" if met else "not met"
    if low <= goal <= high:
        verdict += ", but the spread reaches across the goal"
    return verdict


if __name__ == "__main__":
    main()
