#!/usr/bin/env bash
# A C program against the library as it is installed, and a Python one
# through ctypes: the build installed
# into a prefix of its own, the header compiled alone as C99 and as C++, the
# program compiled as strict C11 with what
# pkg-config says (linked to the shared library, and statically to the
# archive) and once more by CMake through find_package(PelShim); the Python
# program loads the installed libpelshim.so.1. Each links
# a tree, and links a copy of it from bin maps with its package.json files
# gone; every .bin must hold what pelx link writes for the same tree, byte
# for byte, and the records must be the ones below. Each then removes one
# command of the last .bin it linked, twice.
# check_c_consumer.sh BUILD_DIR PELX CONSUMER_SOURCES WORK
set -euo pipefail
# A grep at the end of a pipe reads all its input (no -q): one that ends at
# its first match may cut its writer off, and pipefail fails the pipe.
build=$1 pelx=$2 sources=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name pel-shim.pc)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH=$(dirname "$pc")
strict=(-std=c11 -Wall -Wextra -Werror -pedantic)
# The header alone as C99 and as C++.
printf '#include <pel_shim.h>\nint main(void) { return pel_shim_abi_version() != PEL_SHIM_ABI_VERSION; }\n' \
    >"$work/header.c"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags pel-shim) -c "$work/header.c" \
    -o "$work/header-c.o"
# shellcheck disable=SC2046
c++ -x c++ -std=c++11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags pel-shim) \
    -c "$work/header.c" -o "$work/header-cxx.o"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
cc "${strict[@]}" $(pkg-config --cflags pel-shim) "$sources/link_tree.c" -o "$work/shared" \
    $(pkg-config --libs pel-shim) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
cc "${strict[@]}" -static $(pkg-config --cflags pel-shim) "$sources/link_tree.c" -o "$work/static" \
    $(pkg-config --static --libs pel-shim)
cmake -S "$sources" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
if ldd "$work/static" >/dev/null 2>&1; then
    echo "the static program needs shared libraries:"; ldd "$work/static"; exit 1
fi
readelf -d "$work/shared" | grep 'NEEDED.*\[libpelshim.so.1\]' >/dev/null ||
    { echo "the shared program does not load libpelshim.so.1"; exit 1; }

printf 'MZ the image of the C consumer' >"$work/shim.exe"
make_tree() {
    local modules=$1/node_modules
    mkdir -p "$modules/tool" "$modules/other"
    printf '{"name":"tool","bin":{"tool":"cli.js","tool-b":"b.cmd"}}' >"$modules/tool/package.json"
    printf '#!/usr/bin/env node\n' >"$modules/tool/cli.js"
    printf '@echo off\r\n' >"$modules/tool/b.cmd"
    printf '{"name":"other","bin":{"con":"x.js"}}' >"$modules/other/package.json"
    printf '' >"$modules/other/x.js"
}
make_tree "$work/by-pelx"
"$pelx" link "$work/by-pelx/node_modules" --shim "$work/shim.exe" >/dev/null 2>&1

expected="refused con: CON is a reserved device name on Windows
linked tool
linked tool-b
status PEL_SHIM_OK, 3 records"
# The bin maps the packages mode is handed, not in the packages' sorted order.
printf 'other\tcon\tx.js\ntool\ttool\tcli.js\ntool\ttool-b\tb.cmd\n' >"$work/maps.txt"
# The Python caller, through ctypes, loads the installed shared library.
printf '#!/bin/sh\nexec python3 %s %s "$@"\n' "$sources/link_tree.py" "$libdir/libpelshim.so.1" \
    >"$work/python"
chmod +x "$work/python"
for program in shared static cmake/link_tree python; do
    for mode in tree packages; do
        run=$work/$mode-${program//\//-}
        make_tree "$run"
        maps=()
        if [ "$mode" = packages ]; then
            rm "$run"/node_modules/*/package.json
            maps=("$work/maps.txt")
        fi
        output=$("$work/$program" "$mode" "$run/node_modules" "$work/shim.exe" "${maps[@]}") ||
            { printf '%s %s failed:\n%s\n' "$program" "$mode" "$output"; exit 1; }
        if [ "$output" != "$expected" ]; then
            printf '%s %s gave:\n%s\ninstead of:\n%s\n' "$program" "$mode" "$output" "$expected"
            exit 1
        fi
        diff -r "$work/by-pelx/node_modules/.bin" "$run/node_modules/.bin"
        [ "$(stat -c %h "$run/node_modules/.bin/tool.exe")" = 2 ] ||
            { echo "$program $mode: the two shims are no hard links of one image"; exit 1; }
        echo "$program $mode: as pelx link"
    done
    # The last .bin linked gives up one command: its shim and bin metadata
    # go, the other stays; a second removal finds nothing.
    bin=$run/node_modules/.bin
    for record in "pruned tool" "absent tool: there is no $bin/tool.exe"; do
        output=$("$work/$program" remove "$bin" tool) ||
            { printf '%s remove failed:\n%s\n' "$program" "$output"; exit 1; }
        if [ "$output" != "$record
status PEL_SHIM_OK, 1 records" ]; then
            printf '%s remove gave:\n%s\ninstead of:\n%s\n' "$program" "$output" "$record"
            exit 1
        fi
    done
    [ ! -e "$bin/tool.exe" ] && [ ! -e "$bin/tool.pelx" ] && [ -e "$bin/tool-b.exe" ] &&
        [ -e "$bin/tool-b.pelx" ] ||
        { echo "$program remove: $(ls "$bin") left"; exit 1; }
    echo "$program remove: the command gone, the other kept"
done
