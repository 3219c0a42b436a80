#!/usr/bin/env python3
"""The names a build of the library exports against the functions pel_shim.h
declares: any name in one and not the other fails. An ELF shared library
(libpelshim.so of any machine) is read with nm -D --defined-only, a DLL's
export table with llvm-readobj --coff-exports; the DLL's .def by its
EXPORTS, and an import library (libpelshim-1.lib) by the __imp_ names
llvm-nm lists, each of which must load from libpelshim-1.dll.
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
    if magic == b"!<ar":
        listing = subprocess.run(["llvm-nm", "--no-sort", library], check=True,
                                 capture_output=True, text=True).stdout
        names = set(re.findall(r"^\s*\S* ?[A-Z] __imp_(pel_shim_\w+)$", listing, flags=re.M))
        members = subprocess.run(["llvm-ar", "t", library], check=True,
                                 capture_output=True, text=True).stdout.split()
        if set(members) != {"libpelshim-1.dll"}:
            sys.exit(f"{library} loads its functions from {' '.join(sorted(set(members)))}, "
                     "not libpelshim-1.dll alone")
        return names
    if magic == b"LIBR":
        with open(library, encoding="ascii") as file:
            lines = file.read().split("\n")
        if lines[:2] != ["LIBRARY libpelshim-1.dll", "EXPORTS"]:
            sys.exit(f"{library} does not begin LIBRARY libpelshim-1.dll, EXPORTS")
        return {line.strip() for line in lines[2:] if line.strip()}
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
