#!/usr/bin/env bash
# check_layout.sh over trees of a few lines made here: a src/ and a lib/,
# each with one header, and a file of src/ with one include. Fails unless
# the check passes every include that stays in src/ and refuses, naming the
# file and the include, every one that reaches lib/ or nothing.
set -uo pipefail
check=$(dirname "$0")/check_layout.sh
source "$(dirname "$0")/../check_support.sh"

row() {  # what file-of-src include pass|refused
    local tree=$scratch/tree status=0
    rm -rf "$tree"
    mkdir -p "$tree/src/launch" "$tree/lib/text"
    echo '#pragma once' >"$tree/src/launch/stage.h"
    echo '#pragma once' >"$tree/lib/text/utf8.h"
    printf '%s\nint x;\n' "$3" >"$tree/src/$2"
    "$check" "$tree" >"$scratch/out" 2>&1 || status=$?
    if [ "$4" = pass ] && { [ $status -ne 0 ] || [ -s "$scratch/out" ]; }; then
        fail "$1: refused (status $status): $(cat "$scratch/out")"
    elif [ "$4" = refused ] && [ $status -ne 1 ]; then
        fail "$1: passed (status $status)"
    elif [ "$4" = refused ] && ! grep -qF "src/$2 includes \"${3#*\"}" "$scratch/out"; then
        fail "$1: refused without naming src/$2 and its include: $(cat "$scratch/out")"
    else
        echo "$4 as it should be: $1"
    fi
}

row "a header of src/" launch/run.cpp '#include "launch/stage.h"' pass
row "the build constants, which the build writes" launch/run.cpp '#include "build_constants.h"' pass
row "a path that leaves src/ and comes back" launch/run.cpp '#include "../src/launch/stage.h"' pass
row "a header of lib/, by its path from lib/" launch/run.cpp '#include "text/utf8.h"' refused
row "a header of lib/, by a path out of src/" launch/run.cpp '#include "../lib/text/utf8.h"' refused
row "a header of lib/, from a header of src/" launch/stage.h '#include "text/utf8.h"' refused
row "a header of lib/, the include spaced out" run.cpp '  #  include "text/utf8.h"' refused
row "a header that is nowhere" launch/run.cpp '#include "launch/gone.h"' refused
exit $((failures > 0))
