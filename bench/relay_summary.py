"""Sums a Wine relay log by call: how often each relayed function was called,
by the status it returned, and the time from its call to its return.

    relay_summary.py LOG COMMANDS

LOG is the standard error of a program run with WINEDEBUG=+timestamp,+relay
(the functions to relay listed under HKCU\\Software\\Wine\\Debug, value
RelayInclude); COMMANDS is how many commands the run linked, for the counts
per command. Wine's timestamps are in milliseconds, so a single call's time
is coarse, and the relay's own printing is part of it; summed over thousands
of calls they tell which calls cost and which do not.
"""

import collections
import re
import sys

CALL = re.compile(r"^(\d+)\.(\d+):([0-9a-f]+):Call ([\w.]+)\(")
RETURN = re.compile(r"^(\d+)\.(\d+):([0-9a-f]+):Ret  ([\w.]+)\(.*retval=([0-9a-f]+)")


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    commands = int(argv[2])
    started = {}  # thread: (function, ms)
    counts = collections.Counter()
    milliseconds = collections.Counter()
    first = last = None
    with open(argv[1], errors="replace") as log:
        for line in log:
            call = CALL.match(line)
            if call:
                at = int(call.group(1)) * 1000 + int(call.group(2))
                first = at if first is None else first
                started[call.group(3)] = (call.group(4), at)
                continue
            ret = RETURN.match(line)
            if ret and ret.group(3) in started:
                function, at = started.pop(ret.group(3))
                ended = int(ret.group(1)) * 1000 + int(ret.group(2))
                last = ended
                key = (function, ret.group(5))
                counts[key] += 1
                milliseconds[key] += ended - at
    total = sum(milliseconds.values())
    print("%d relayed calls, %.1f per command, %.1f s of %.1f s between the first and the last"
          % (sum(counts.values()), sum(counts.values()) / commands, total / 1000,
             ((last or 0) - (first or 0)) / 1000))
    print("%-34s %-9s %8s %9s %10s %8s" % ("function", "status", "calls", "/command", "seconds",
                                          "ms each"))
    for key, ms in sorted(milliseconds.items(), key=lambda item: -item[1]):
        function, status = key
        print("%-34s %-9s %8d %9.2f %10.2f %8.3f" % (function, status, counts[key],
                                                     counts[key] / commands, ms / 1000,
                                                     ms / counts[key]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
