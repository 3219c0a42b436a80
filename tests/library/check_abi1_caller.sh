#!/usr/bin/env bash
# The growth rule as a program built today meets the libraries of later
# releases: abi1/old_caller.c, compiled as strict C11 against the kept first
# header of ABI 1 (abi1/pel_shim.h, not include/), run against a library
# whose every sized struct has grown by a field (the test build
# PEL_SHIM_GROWN_FOR_TESTS) and against the library as it is.
# check_abi1_caller.sh GROWN_LIBRARY LIBRARY ABI1_SOURCES WORK
set -euo pipefail
grown=$1 library=$2 sources=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
for kind in grown same; do
    if [ "$kind" = grown ]; then against=$grown; else against=$library; fi
    cc -std=c11 -Wall -Wextra -Werror -pedantic -D_POSIX_C_SOURCE=200809L -I"$sources" \
        "$sources/old_caller.c" -o "$work/old_caller-$kind" "$against" \
        -Wl,-rpath,"$(dirname "$against")"
    mkdir "$work/$kind"
    "$work/old_caller-$kind" "$work/$kind" "$kind"
done
