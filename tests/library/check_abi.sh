#!/usr/bin/env bash
# The ABI of the shared library against the baseline kept in the
# repository, with abigail-tools: abidw reads the types and functions that
# the public header gives (the library's own C++ and its build paths are
# left out, so that two builds on two machines write the same file), and
# abidiff compares that with the baseline. Any change fails but a function
# added, which passes with abidiff's report; the baseline takes it at the
# next release (docs/library.md).
# check_abi.sh [--write] LIBRARY INCLUDE_DIR BASELINE WORK
# --write makes BASELINE from LIBRARY instead.
set -euo pipefail
write=false
if [ "${1:-}" = --write ]; then write=true; shift; fi
library=$1 include=$2 baseline=$3 work=${4:-}

abi_of() {
    # --short-locs and --no-show-locs keep no path and no line; the hashed
    # type ids do not depend on the order the DWARF gives the types in.
    abidw --headers-dir "$(realpath "$include")" --drop-private-types --exported-interfaces-only \
        --drop-undefined-syms --no-elf-needed --no-corpus-path --no-comp-dir-path --no-show-locs \
        --short-locs --no-architecture --type-id-style hash "$library" --out-file "$1"
}
if $write; then
    abi_of "$baseline"
    echo "check_abi: wrote $baseline"
    exit 0
fi
mkdir -p "$work"
abi_of "$work/current.abi"
# abidiff's exit status is a set of bits: 1 an error, 2 a usage error, 4 a
# change of the ABI, 8 one that abidiff itself takes to break a caller (a
# function removed). A parameter or a struct member of another type is only
# 4, so every change fails but a function added, which --no-added-syms
# leaves out: that one passes, with abidiff's report of it.
status=0
abidiff --no-added-syms "$baseline" "$work/current.abi" >"$work/abidiff.txt" || status=$?
if [ $status -ne 0 ]; then
    cat "$work/abidiff.txt"
    echo "check_abi: $library breaks the ABI of $baseline (abidiff ended $status)"
    exit 1
fi
if ! abidiff "$baseline" "$work/current.abi" >"$work/abidiff.txt"; then
    cat "$work/abidiff.txt"
    echo "check_abi: functions added; $baseline takes them at the next release"
fi
echo "check_abi: $library keeps the ABI of $baseline"
