#!/usr/bin/env python3
"""docs/bench-latest.md is what bench/history.tsv gives, and the page keeps
each part's latest run only: checks the committed pair, then a small history
of two runs of one part and one of another; and the goals that
docs/performance.md gives are the benchmark's constants."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import bench_table  # noqa: E402


def fail(message):
    print("check_bench_table: " + message)
    sys.exit(1)


with open(bench_table.HISTORY) as history, open(bench_table.LATEST) as latest:
    try:
        committed = bench_table.read_history(history.read())
    except ValueError as error:
        fail("bench/history.tsv: %s" % error)
    if latest.read() != bench_table.latest_page(committed):
        fail("docs/bench-latest.md is not what bench/history.tsv gives; a run of `make bench` "
             "writes both, and neither is edited by hand")

header = "\t".join(bench_table.FIELDS) + "\n"
old = "2027-01-01 10:00 UTC\tabc\tm\t1.00 to 2.00\tlink-host\tre-link\t0.040 [0.030 to 0.050]\tat most 0.05\tmet\n"
new = "2027-01-02 10:00 UTC\tdef\tm\t3.00 to 4.00\tlink-host\tre-link\t0.060 [0.055 to 0.070]\tat most 0.05\tNOT met\n"
other = "2027-01-01 11:00 UTC\tabc\tm\t1.00 to 1.50\tlaunch\timage\t4608 bytes\tat most 4096 bytes\tnot met\n"
page = bench_table.latest_page(bench_table.read_history(header + old + other + new))
for text, present in (("0.060 [0.055 to 0.070]", True), ("0.040 [0.030 to 0.050]", False),
                      ("| link-host | 2027-01-02 10:00 UTC | def | 3.00 to 4.00 | m |", True),
                      ("| launch | image | 4608 bytes | at most 4096 bytes | not met |", True)):
    if (text in page) != present:
        fail("a history of two runs of link-host and one of launch gave a page %s %r:\n%s" % (
            "without" if present else "with", text, page))
if page.index("| launch | image") > page.index("| link-host | re-link"):
    fail("the parts are not in the order of their runs:\n" + page)
for broken in (old, header.replace("date", "day") + old, header + old.replace("\tmet", "")):
    try:
        bench_table.read_history(broken)
    except ValueError:
        continue
    fail("a history that does not parse was read: %r" % broken)

# The goals' table of docs/performance.md names the constant of each goal
# ("the same": the row before's); each value of each constant must be among
# the figures of the rows that name it.
import link_bench  # noqa: E402
import run_bench  # noqa: E402

with open(os.path.join(bench_table.ROOT, "docs", "performance.md")) as page:
    text = page.read()
table = text[text.index("## The goals, and why"):text.index("## What is measured")]
rows_of = {}
names = []
for line in table.splitlines():
    cells = line.split(" | ")
    if len(cells) != 3 or not line.startswith("| ") or line.startswith("| Goal"):
        continue
    if cells[1] != "the same":
        names = re.findall(r"`([A-Z_]+)`", cells[1])
    figures = {float(number.replace(",", "")) for number in
               re.findall(r"\d[\d,]*(?:\.\d+)?", cells[0])}
    for name in names:
        rows_of.setdefault(name, set()).update(figures)
goal_names = [name for module in (link_bench, run_bench) for name in dir(module)
              if name.endswith(("_GOAL", "_GOALS", "_GOAL_S", "_GOAL_PERCENT", "_GOAL_SHARE",
                                "_GOAL_BYTES"))]
for name in goal_names:
    value = getattr(link_bench, name, None)
    value = getattr(run_bench, name) if value is None else value
    values = value.values() if isinstance(value, dict) else [value]
    missing = [one for one in values if float(one) not in rows_of.get(name, set())]
    if missing:
        fail("docs/performance.md's goals do not give %s as %s" % (
            name, ", ".join("%g" % one for one in missing)))
