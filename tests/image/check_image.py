#!/usr/bin/env python3
"""Reads the built shim image with the LLVM tools and fails unless it is the
image the shim must be: a 64-bit console program for the given machine
(x64 or arm64) with its own entry point, one section in the usual alignments,
exactly twelve imports, a 1 MiB stack with one page committed, no resources,
no TLS, no base relocations and no debug directory, the address-space
protections on, and a probe before every stack allocation larger than one
page. Prints the image's size."""

import re
import subprocess
import sys

EXPECTED_IMPORTS = {
    "ntdll.dll": {"NtCreateFile", "NtReadFile", "NtWriteFile", "NtClose", "RtlExitUserProcess"},
    "kernel32.dll": {"CreateProcessW", "WaitForSingleObject", "GetExitCodeProcess", "GetLastError",
                     "SetConsoleCtrlHandler", "GetConsoleMode", "SetConsoleMode"},
}
PAGE = 0x1000

# For each machine: the header's name for it, and how a frame is allocated in
# its code: an immediate allocation, the allocation that follows the probe,
# and the call of the probe at an address.
MACHINES = {
    "x64": {
        "header": "IMAGE_FILE_MACHINE_AMD64",
        "immediate": r"subq\s+\$(-?\d+), %rsp",
        "probed": r"subq\s+%rax, %rsp",
        "call": r"callq\s+0x0*%s\b",
    },
    # The probe takes the size divided by 16 in x15; the caller then lowers sp
    # by x15 * 16.
    "arm64": {
        "header": "IMAGE_FILE_MACHINE_ARM64",
        "immediate": r"sub\s+sp, sp, #(\d+)(?:, lsl #(\d+))?",
        "probed": r"sub\s+sp, sp, x15, (?:lsl|uxtx) #4",
        "call": r"\bbl\s+0x0*%s\b",
    },
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def field(headers, name):
    match = re.search(r"^\s*%s: (\S+)" % re.escape(name), headers, re.MULTILINE)
    if not match:
        raise SystemExit("no %s in the headers" % name)
    return int(match.group(1), 0)


def main(machine_name, image, map_file):
    machine = MACHINES[machine_name]
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)

    headers = run("llvm-readobj", "--file-headers", image)
    check("Machine: %s " % machine["header"] in headers, "machine is %s" % machine_name)
    check(field(headers, "Magic") == 0x20B, "PE32+ optional header")
    check("Subsystem: IMAGE_SUBSYSTEM_WINDOWS_CUI" in headers, "console subsystem")
    check(field(headers, "SizeOfStackReserve") == 0x100000, "stack reserve 0x100000")
    check(field(headers, "SizeOfStackCommit") == 0x1000, "stack commit 0x1000")
    check(field(headers, "ResourceTableRVA") == 0 and field(headers, "ResourceTableSize") == 0,
          "no resource directory")
    check(field(headers, "TLSTableRVA") == 0 and field(headers, "TLSTableSize") == 0,
          "no TLS directory")
    for flag in ("DYNAMIC_BASE", "HIGH_ENTROPY_VA", "NX_COMPAT"):
        check("IMAGE_DLL_CHARACTERISTICS_%s " % flag in headers, "%s is set" % flag)
    # Every reference is relative to the instruction pointer, so the image
    # moves with the address-space layout and needs no base relocations; the
    # relocations were not stripped either, which would keep it in one place.
    check(field(headers, "BaseRelocationTableRVA") == 0 and
          field(headers, "BaseRelocationTableSize") == 0, "no base relocations")
    check("IMAGE_FILE_RELOCS_STRIPPED" not in headers, "relocations not stripped")
    # The time stamp is 0 for two builds to agree, without the debug directory
    # that /Brepro would add.
    check(field(headers, "DebugRVA") == 0 and field(headers, "DebugSize") == 0,
          "no debug directory")
    check(field(headers, "SectionCount") == 1, "one section")
    check(field(headers, "SectionAlignment") == PAGE and field(headers, "FileAlignment") == 512,
          "the alignments every Windows loader takes: sections 0x1000, file 512")

    # The entry point is the program's own routine, not a run-time start-up.
    with open(map_file) as f:
        symbols = f.read()
    entry = re.search(r"^\s*\S+\s+shim_entry\s+([0-9a-f]+)", symbols, re.MULTILINE)
    probe = re.search(r"^\s*\S+\s+__chkstk\s+([0-9a-f]+)", symbols, re.MULTILINE)
    check(entry is not None, "the map names shim_entry")
    check(probe is not None, "the map names the stack probe")
    image_base = field(headers, "ImageBase")
    if entry:
        check(int(entry.group(1), 16) - image_base == field(headers, "AddressOfEntryPoint"),
              "the entry point is shim_entry")

    imports = {}
    current = None
    for line in run("llvm-readobj", "--coff-imports", image).splitlines():
        line = line.strip()
        if line.startswith("Name: "):
            current = line[6:].lower()
            imports.setdefault(current, set())
        elif line.startswith("Symbol: "):
            imports[current].add(line.split()[1])
    check(imports == EXPECTED_IMPORTS, "imports are exactly the twelve operations: %s" % imports)

    # Every frame larger than a page is allocated right after a call to the
    # probe; no immediate allocation exceeds a page.
    lines = run("llvm-objdump", "-d", "--no-show-raw-insn", image).splitlines()
    probed = 0
    for index, line in enumerate(lines):
        immediate = re.search(machine["immediate"], line)
        if immediate:
            shift = int(immediate.group(2)) if immediate.lastindex == 2 else 0
            if int(immediate.group(1)) << shift > PAGE:
                failures.append("unprobed stack allocation: " + line.strip())
        if re.search(machine["probed"], line):
            previous = lines[index - 1] if index else ""
            if probe and not re.search(machine["call"] % probe.group(1).lstrip("0"), previous):
                failures.append("stack allocation without the probe: " + line.strip())
            probed += 1
    check(probed >= 1, "the run sequence's frame is probed")

    size = len(open(image, "rb").read())
    print("image size: %d bytes, %d imports" % (size, sum(len(v) for v in imports.values())))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3]))
