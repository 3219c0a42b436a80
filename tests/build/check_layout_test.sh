#!/usr/bin/env bash
# check_layout.sh over trees of a few lines made here: a src/, a lib/ and an
# include/, each with one header, and one file with one include. Fails unless
# the check passes every include that is named from the top and stays on its
# side, and refuses, naming the file and the include, every other one.
set -uo pipefail
check=$(dirname "$0")/check_layout.sh
source "$(dirname "$0")/../check_support.sh"

row() {  # what file include pass|refused
    local tree=$scratch/tree status=0
    rm -rf "$tree"
    mkdir -p "$tree/src/launch" "$tree/lib/text" "$tree/include"
    echo '#pragma once' >"$tree/src/launch/stage.h"
    echo '#pragma once' >"$tree/lib/text/utf8.h"
    echo '#pragma once' >"$tree/include/pel_shim.h"
    printf '%s\nint x;\n' "$3" >"$tree/$2"
    "$check" "$tree" >"$scratch/out" 2>&1 || status=$?
    if [ "$4" = pass ] && { [ $status -ne 0 ] || [ -s "$scratch/out" ]; }; then
        fail "$1: refused (status $status): $(cat "$scratch/out")"
    elif [ "$4" = refused ] && [ $status -ne 1 ]; then
        fail "$1: passed (status $status)"
    elif [ "$4" = refused ] && ! grep -qF "$2 includes \"${3#*\"}" "$scratch/out"; then
        fail "$1: refused without naming $2 and its include: $(cat "$scratch/out")"
    else
        echo "$4 as it should be: $1"
    fi
}

row "src/: a header of src/" src/launch/run.cpp '#include "src/launch/stage.h"' pass
row "src/: the build constants, which the build writes" src/launch/run.cpp '#include "build_constants.h"' pass
row "src/: a header of src/, by its path from src/" src/launch/run.cpp '#include "launch/stage.h"' refused
row "src/: a header of src/, by a path that leaves and comes back" src/launch/run.cpp '#include "lib/../src/launch/stage.h"' refused
row "src/: a header of src/, beside it" src/launch/run.cpp '#include "stage.h"' refused
row "src/: a header of lib/" src/launch/run.cpp '#include "lib/text/utf8.h"' refused
row "src/: a header of lib/, by a path out of src/" src/launch/run.cpp '#include "src/../lib/text/utf8.h"' refused
row "src/: a header of lib/, from a header of src/" src/launch/stage.h '#include "lib/text/utf8.h"' refused
row "src/: a header of lib/, the include spaced out" src/run.cpp '  #  include "lib/text/utf8.h"' refused
row "src/: the public header" src/launch/run.cpp '#include "pel_shim.h"' refused
row "src/: a header that is nowhere" src/launch/run.cpp '#include "src/launch/gone.h"' refused
row "lib/: a header of lib/" lib/text/utf8.cpp '#include "lib/text/utf8.h"' pass
row "lib/: a header of src/" lib/text/utf8.cpp '#include "src/launch/stage.h"' pass
row "lib/: the public header" lib/text/utf8.cpp '#include "pel_shim.h"' pass
row "lib/: a header of lib/, by its path from lib/" lib/text/utf8.cpp '#include "text/utf8.h"' refused
row "lib/: a header out of the tree" lib/text/utf8.cpp '#include "../outside.h"' refused
exit $((failures > 0))
