"""The figures of `make bench` against their goals, kept as data.

Each part of a run adds one line per goal row to bench/history.tsv; at the
end of the run docs/bench-latest.md is written again from the history: the
rows of each part's latest run. No figure of it is written by hand, and a
test checks that the page is what the history gives."""

import datetime
import os
import subprocess

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
HISTORY = os.path.join(ROOT, "bench", "history.tsv")
LATEST = os.path.join(ROOT, "docs", "bench-latest.md")
FIELDS = ("date", "commit", "machine", "load", "part", "measure", "figure", "goal", "verdict")
TOP = ("<!-- Written by bench/run_bench.py at the end of `make bench`, from bench/history.tsv;"
       " do not edit. -->\n")

# The parts of this run, each with its goal rows, in the order they ran.
runs = []


def begin(part, machine):
    """The rows recorded from now on are of this part."""
    close_last()
    now = datetime.datetime.now(datetime.timezone.utc)
    runs.append({"part": part, "date": now.strftime("%Y-%m-%d %H:%M UTC"), "machine": machine,
                 "load": os.getloadavg()[0], "rows": []})


def close_last():
    if runs and isinstance(runs[-1]["load"], float):
        runs[-1]["load"] = "%.2f to %.2f" % (runs[-1]["load"], os.getloadavg()[0])


def record(measure, figure, goal, verdict):
    runs[-1]["rows"].append((measure, figure, goal, verdict))


def commit_of_checkout():
    """The commit the figures were measured on; `+ changes` where the build
    was of files not committed."""
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    changed = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no",
                              "--", ".", ":!bench/history.tsv", ":!docs/bench-latest.md"],
                             capture_output=True, text=True).stdout.strip()
    return commit + (" + changes" if changed else "")


def history_lines(commit):
    """This run's lines of the history."""
    close_last()
    lines = []
    for run in runs:
        for row in run["rows"]:
            fields = (run["date"], commit, run["machine"], run["load"], run["part"]) + row
            if any("\t" in field or "\n" in field for field in fields):
                raise SystemExit("bench: a field of the history holds a tab or a line break: %r"
                                 % (fields,))
            lines.append("\t".join(fields) + "\n")
    return lines


def read_history(text):
    """The history's rows, each a dict by FIELDS; refuses a history that does not parse."""
    lines = text.splitlines()
    if not lines or tuple(lines[0].split("\t")) != FIELDS:
        raise ValueError("the history's first line is not %s" % "\t".join(FIELDS))
    rows = []
    for number, line in enumerate(lines[1:], 2):
        fields = line.split("\t")
        if len(fields) != len(FIELDS):
            raise ValueError("line %d of the history has %d fields, not %d" % (
                number, len(fields), len(FIELDS)))
        rows.append(dict(zip(FIELDS, fields)))
    return rows


def latest_page(rows):
    """The page of each part's latest run: the rows of the last date it has."""
    last = {}
    for row in rows:
        last[row["part"]] = (row["date"], row["commit"], row["machine"], row["load"])
    parts = sorted(last, key=lambda part: (last[part][0], part))
    lines = [TOP, "\n", "# The latest figures of `make bench`\n", "\n"]
    if not parts:
        lines.append("No run of `make bench` has recorded figures yet.\n")
        return "".join(lines)
    lines += ["Each part's rows are of its latest run (`make bench BENCH_PARTS=...` runs some).\n",
              "\n", "| Part | Run | Commit | Load average, before to after | Machine |\n",
              "|---|---|---|---|---|\n"]
    lines += ["| %s | %s | %s | %s | %s |\n" % ((part,) + tuple(
        last[part][index] for index in (0, 1, 3, 2))) for part in parts]
    lines += ["\n", "| Part | Measure | Figure [spread] | Goal | Verdict |\n", "|---|---|---|---|---|\n"]
    for part in parts:
        for row in rows:
            if row["part"] == part and (row["date"], row["commit"], row["machine"],
                                        row["load"]) == last[part]:
                lines.append("| %s | %s | %s | %s | %s |\n" % tuple(
                    row[name].replace("|", "\\|")
                    for name in ("part", "measure", "figure", "goal", "verdict")))
    return "".join(lines)


def write(commit):
    """Adds this run's rows to the history and writes the page again from it."""
    new = history_lines(commit)
    if not os.path.exists(HISTORY):
        with open(HISTORY, "w") as history:
            history.write("\t".join(FIELDS) + "\n")
    with open(HISTORY, "a") as history:
        history.writelines(new)
    with open(HISTORY) as history:
        page = latest_page(read_history(history.read()))
    with open(LATEST, "w") as latest:
        latest.write(page)
    print("bench: %d goal rows added to %s; %s written from it" % (
        len(new), os.path.relpath(HISTORY), os.path.relpath(LATEST)))
