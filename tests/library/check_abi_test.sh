#!/usr/bin/env bash
# check_abi.sh over tiny libraries made here: a baseline written from the
# first, then one library for each kind of change. Fails unless the check
# passes the same library and one with a function added (saying so), and
# refuses one with a member or a parameter of another type and one with a
# function removed.
set -uo pipefail
check=$(dirname "$0")/check_abi.sh
source "$(dirname "$0")/../check_support.sh"

# The first library's header; each row changes one line of it.
header='struct tiny_options {
    unsigned size;
    int flags;
};
int tiny_run(const struct tiny_options* options);
int tiny_stop(int code);'

library() {  # name header -> $scratch/name/libtiny.so, built from the header
    local dir=$scratch/$1
    mkdir -p "$dir/include"
    printf '%s\n' "$2" >"$dir/include/tiny.h"
    # A body for each function the header declares.
    { echo '#include "tiny.h"'; sed -n 's/^\(int tiny_.*\);$/\1 { return 0; }/p' "$dir/include/tiny.h"; } \
        >"$dir/tiny.c"
    cc -g -O0 -shared -fPIC -Wall -Werror -I"$dir/include" -Wl,-soname,libtiny.so.1 \
        -o "$dir/libtiny.so" "$dir/tiny.c"
}

library first "$header"
"$check" --write "$scratch/first/libtiny.so" "$scratch/first/include" "$scratch/baseline.abi" \
    >/dev/null || fail "the baseline was not written"

row() {  # what header kept|added|broken
    local name=$1 status=0
    name=${name// /-}
    library "$name" "$2"
    "$check" "$scratch/$name/libtiny.so" "$scratch/$name/include" "$scratch/baseline.abi" \
        "$scratch/$name/work" >"$scratch/out" 2>&1 || status=$?
    local added=false
    grep -q '^check_abi: functions added' "$scratch/out" && added=true
    case "$3:$status:$added" in
        kept:0:false | added:0:true | broken:1:*) echo "$3 as it should be: $1" ;;
        *) fail "$1: not $3 (status $status): $(cat "$scratch/out")" ;;
    esac
}

row "the same library" "$header" kept
row "a function added" "$header
int tiny_pause(int code);" added
row "a member of another type" "${header/int flags/unsigned flags}" broken
row "a parameter of another type" "${header/tiny_stop(int code)/tiny_stop(long code)}" broken
row "a function removed" "${header/int tiny_stop(int code);/}" broken
exit $((failures > 0))
