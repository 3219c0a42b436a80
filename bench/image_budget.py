#!/usr/bin/env python3
"""Where the bytes of a shim image go: the headers, then the one section's
contents in address order, grouped as the code of each function, the import
tables, the constants and texts, and what the linker adds (alignment padding,
a debug directory). Reads the image with llvm-readobj and the map lld-link
writes beside it.

    bench/image_budget.py build/windows/pel-shim.exe build/windows/pel-shim.map
"""

import re
import subprocess
import sys

FILE_ALIGNMENT_DEFAULT = 512


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def field(headers, name):
    match = re.search(r"^\s*%s: (\S+)" % re.escape(name), headers, re.MULTILINE)
    return int(match.group(1), 0) if match else 0


def plain_name(symbol):
    """A readable name from a mangled one: `?write_bytes@StderrWriter@@...`
    gives StderrWriter::write_bytes, `??$write_failure_report@...` its name."""
    if symbol.startswith("??_C@"):
        return "string literal"
    if symbol.startswith("__imp_"):
        return "import address: " + symbol[6:]
    if symbol.startswith("__const."):
        return plain_name(symbol.split(".")[1]) + "." + symbol.split(".")[-1]
    template = re.match(r"\?\?\$(\w+)@", symbol)
    if template:
        return template.group(1)
    local = re.match(r"\?(\w+)@\?", symbol)  # in an unnamed namespace or a function
    if local:
        return local.group(1)
    match = re.match(r"\?(\w+)@(\w*)@", symbol)
    if not match:
        return symbol
    return "%s::%s" % (match.group(2), match.group(1)) if match.group(2) else match.group(1)


def main(image, map_file):
    headers = run("llvm-readobj", "--file-headers", "--sections", image)
    image_base = field(headers, "ImageBase")
    header_bytes = field(headers, "SizeOfHeaders")
    virtual_size = field(headers, "VirtualSize")
    raw_size = field(headers, "RawDataSize")
    section_rva = field(headers, "VirtualAddress")
    import_rva = field(headers, "ImportTableRVA")
    iat_rva = field(headers, "IATRVA")
    debug_rva = field(headers, "DebugRVA")
    debug_size = field(headers, "DebugSize")

    with open(map_file) as f:
        text = f.read()
    code_start, code_length = next(
        (int(m.group(1), 16), int(m.group(2), 16)) for m in re.finditer(
            r"^\s*0001:([0-9a-f]+)\s+([0-9a-f]+)H\s+\.text\s", text, re.MULTILINE))
    symbols = sorted({(int(m.group(2), 16) - image_base - section_rva, m.group(1)) for m in re.finditer(
        r"^\s*0001:[0-9a-f]+\s+(\S+)\s+([0-9a-f]{16})\s", text, re.MULTILINE)})

    # Boundaries in section offsets: each symbol starts a piece; the import
    # directory, the debug directory and the end of the code start one too.
    marks = [(offset, name) for offset, name in symbols]
    marks.append((code_start + code_length, "(padding before the import tables)"))
    marks.append((import_rva - section_rva, "import directory, lookup tables, names"))
    if debug_rva:
        marks.append((debug_rva - section_rva, "debug directory (/Brepro)"))
    marks.append((virtual_size, "end"))
    marks.sort()
    code = []
    data = []
    padding = 0
    imports = 0
    debug = 0
    for (offset, name), (following, _) in zip(marks, marks[1:]):
        size = following - offset
        if size <= 0:
            continue
        if offset < code_start + code_length:
            code.append((size, plain_name(name)))
        elif name.startswith("(padding"):
            padding += size
        elif name.startswith("import") or name.startswith("__imp_") or \
                iat_rva - section_rva <= offset < iat_rva - section_rva + field(headers, "IATSize"):
            imports += size
        elif name.startswith("debug"):
            debug += size
        else:
            data.append((size, plain_name(name)))

    print("%s: %d bytes: headers %d, one section of %d on disk (%d used)" % (
        image, header_bytes + raw_size, header_bytes, raw_size, virtual_size))
    print("  code %d bytes:" % sum(size for size, _ in code))
    for size, name in sorted(code, reverse=True):
        print("    %5d  %s" % (size, name))
    print("  imports %d bytes (descriptors, lookup and address tables, names)" % imports)
    print("  constants and texts %d bytes (each with the padding after it):" % sum(
        size for size, _ in data))
    for size, name in sorted(data, reverse=True):
        print("    %5d  %s" % (size, name))
    if padding:
        print("  padding between code and imports %d bytes" % padding)
    if debug:
        print("  debug directory %d bytes" % debug)
    print("  room left before the next %d-byte step: %d bytes" % (
        FILE_ALIGNMENT_DEFAULT, raw_size - virtual_size))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
