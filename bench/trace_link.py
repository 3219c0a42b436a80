"""Where the time of `pelx link` goes, per system call: runs `pelx link` and
`pelx.exe link` (under Wine) on the benchmark's tree in each case below, once
plain for its time and once under `strace -c`, and prints the calls that cost
most, with their count per command. Under Wine the program's own process and
the prefix's wineserver are counted apart: the server is traced from the
outside for the length of the run.

    trace_link.py PELX PELX_EXE WORK_DIR [CASE...]

The cases: first (an empty .bin: none at all), relink (a full one),
dry-missing (--dry-run, no .bin), dry-empty (--dry-run, an empty .bin
directory), dry-full (--dry-run, a full .bin). Wine and its prefix come from
PEL_WINE64, PEL_WINESERVER and PEL_WINE_PREFIX, as `make bench` sets them.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import link_bench
from run_bench import dos_path

CASES = {
    # name: (what .bin holds before the run, the options)
    "first": ("none", []),
    "relink": ("full", []),
    "dry-missing": ("none", ["--dry-run"]),
    "dry-empty": ("empty", ["--dry-run"]),
    "dry-full": ("full", ["--dry-run"]),
}
SHOWN_CALLS = 8


def prepare(bin_dir, holds, link_command, environment):
    # A full .bin is linked once and kept (a re-link and a dry run leave it).
    full = os.path.isdir(bin_dir) and len(os.listdir(bin_dir)) == 2 * link_bench.COMMANDS
    if holds == "full" and full:
        return
    shutil.rmtree(bin_dir, ignore_errors=True)
    if holds == "empty":
        os.mkdir(bin_dir)
    elif holds == "full":
        subprocess.run(link_command, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=environment)


def strace_table(path):
    """strace -c's table as {call: (seconds, calls)}."""
    table = {}
    with open(path) as text:
        for line in text:
            words = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(words) >= 5 and re.match(r"^[\d.]+$", words[0]) and words[-1] != "total":
                table[words[-1]] = (float(words[1]), int(words[3]))
    return table


def server_pid(prefix):
    """The wineserver serving `prefix`, started before by scripts/wine-session."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as text:
                if b"wineserver" not in text.read().split(b"\0")[0]:
                    continue
            with open("/proc/%s/environ" % entry, "rb") as text:
                if ("WINEPREFIX=" + prefix).encode() in text.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def traced_run(command, trace_file, environment, server):
    """Runs `command` under strace -c -f; with `server`, traces that process
    too for as long. Gives the traced run's seconds."""
    tracer = None
    if server:
        tracer = subprocess.Popen(["strace", "-c", "-f", "-o", trace_file + ".server",
                                   "-p", str(server)], stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    started = time.monotonic()
    subprocess.run(["strace", "-c", "-f", "-o", trace_file] + command, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, env=environment)
    seconds = time.monotonic() - started
    if tracer:
        tracer.send_signal(signal.SIGINT)
        tracer.wait()
    return seconds


def cpu_seconds_of(pid):
    """The user and system time a running process has used so far."""
    with open("/proc/%d/stat" % pid) as text:
        fields = text.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def plain_run(command, environment, server):
    """Gives the run's seconds, the CPU seconds of its process, and those of
    `server` meanwhile: on a loaded machine the CPU time shows the work
    that the wall time hides behind waiting for a CPU."""
    server_before = cpu_seconds_of(server) if server else 0
    started = time.monotonic()
    with open(os.devnull, "w") as nothing:
        child = subprocess.Popen(command, stdout=nothing, stderr=nothing,
                                 stdin=subprocess.DEVNULL, env=environment)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - started
    if status != 0:
        raise SystemExit("trace_link: %s failed (%d)" % (" ".join(command), status))
    server_cpu = cpu_seconds_of(server) - server_before if server else 0
    return seconds, usage.ru_utime + usage.ru_stime, server_cpu


def print_table(label, table):
    total = sum(seconds for seconds, _ in table.values())
    calls = sum(count for _, count in table.values())
    print("    %s: %d calls (%.1f per command), %.2f s in the kernel as strace counts it"
          % (label, calls, calls / link_bench.COMMANDS, total))
    for name, (seconds, count) in sorted(table.items(), key=lambda item: -item[1][0])[
            :SHOWN_CALLS]:
        print("      %-18s %8d  %7.2f per command  %6.2f s  %7.1f us each"
              % (name, count, count / link_bench.COMMANDS, seconds, 1e6 * seconds / count))


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pelx, pelx_exe, work = argv[1], os.path.abspath(argv[2]), os.path.abspath(argv[3])
    cases = argv[4:] or list(CASES)
    os.makedirs(work, exist_ok=True)
    node_modules = link_bench.write_tree(os.path.join(work, "trace-tree"))
    bin_dir = os.path.join(node_modules, ".bin")
    traces = tempfile.mkdtemp(prefix="trace-", dir=work)
    wine = dict(os.environ, WINEPREFIX=os.environ["PEL_WINE_PREFIX"], WINEDEBUG="-all")
    subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                 "wine-session"), "start", os.environ["PEL_WINE64"],
                    os.environ["PEL_WINESERVER"], os.environ["PEL_WINE_PREFIX"]], check=True)
    server = server_pid(os.environ["PEL_WINE_PREFIX"])
    platforms = (("pelx on the host", [pelx, "link"], node_modules, os.environ, None),
                 ("pelx.exe under Wine", [os.environ["PEL_WINE64"], pelx_exe, "link"],
                  dos_path(node_modules), wine, server))
    for case in cases:
        holds, options = CASES[case]
        print("%s (.bin before: %s%s)" % (case, holds, ", " + " ".join(options) if options else ""))
        for label, link, tree, environment, traced_server in platforms:
            command = link + options + [tree]
            prepare(bin_dir, holds, link + [tree], environment)
            seconds, cpu, server_cpu = plain_run(command, environment, traced_server)
            prepare(bin_dir, holds, link + [tree], environment)
            trace_file = os.path.join(traces, "%s-%s" % (case, "wine" if traced_server else "host"))
            traced_seconds = traced_run(command, trace_file, environment, traced_server)
            print("  %s: %.2f s (%.2f s traced); CPU: %.2f s its process%s"
                  % (label, seconds, traced_seconds, cpu,
                     ", %.2f s wineserver" % server_cpu if traced_server else ""))
            print_table("its own process", strace_table(trace_file))
            if traced_server:
                print_table("wineserver", strace_table(trace_file + ".server"))
        sys.stdout.flush()
    shutil.rmtree(os.path.join(work, "trace-tree"), ignore_errors=True)
    print("the traces: %s" % traces)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
