#!/usr/bin/env python3
"""The names a build of the library exports against the functions pel_shim.h
declares: any name in one and not the other fails. An ELF shared library
(libpelshim.so of any machine) is read with nm -D --defined-only, a DLL's
export table with llvm-readobj --coff-exports.
check_exports.py LIBRARY HEADER"""

import re
import subprocess
import sys


def exported_names(library):
    with open(library, "rb") as file:
        magic = file.read(4)
    if magic == b"\x7fELF":
        listing = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                                 capture_output=True, text=True).stdout
        return {line.split()[-1] for line in listing.splitlines() if line.strip()}
    if magic[:2] == b"MZ":
        listing = subprocess.run(["llvm-readobj", "--coff-exports", library], check=True,
                                 capture_output=True, text=True).stdout
        return set(re.findall(r"^\s*Name: (\S+)$", listing, flags=re.M))
    sys.exit(f"{library} is neither an ELF shared library nor a DLL")


def main():
    library, header = sys.argv[1:3]
    exported = exported_names(library)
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
