#!/usr/bin/env python3
"""The names libpelshim.so exports (nm -D --defined-only) against the
functions pel_shim.h declares: any name in one and not the other fails."""

import re
import subprocess
import sys


def main():
    library, header = sys.argv[1:3]
    listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    with open(header, encoding="utf-8") as file:
        text = re.sub(r"/\*.*?\*/", " ", file.read(), flags=re.S)
    declared = set(re.findall(r"\bPEL_SHIM_API\b[^;{]*?\b(pel_shim_\w+)\s*\(", text, flags=re.S))
    print("exported:", " ".join(sorted(exported)))
    only_exported, only_declared = exported - declared, declared - exported
    for name in sorted(only_exported):
        print(f"{library} exports {name}, which {header} does not declare")
    for name in sorted(only_declared):
        print(f"{header} declares {name}, which {library} does not export")
    if only_exported or only_declared or not declared:
        sys.exit(1)
    print(f"{len(declared)} functions, the same in both")


main()
