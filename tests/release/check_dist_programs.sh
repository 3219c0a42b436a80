#!/usr/bin/env bash
# The programs of the release in DIST_DIR as a user gets them: each pelx
# for Linux linked statically for its machine and stripped, pelx.exe without
# its symbol table, the npm package holding the same files; and pelx for
# Linux on ARM64, run by qemu-user, linking a tree exactly as pelx for
# x86-64 does. Then the C library of each platform as a user of the archive
# builds against it: each shared library (and the DLL, its .def and the MSVC
# toolchain's import library) exports the header's functions alone, and the library's C consumer, built through the
# archive's pkg-config files (for Linux x86-64 shared and static, for Linux
# on ARM64 static, run by qemu-user), links a tree; for Windows it is built,
# through the import library and statically.
set -euo pipefail
# A grep at the end of a pipe reads all its input (no -q): one that ends at
# its first match may cut its writer off, and pipefail fails the pipe.
dist_dir=$1
version=$2
library_tests=$(cd "$(dirname "$0")/../library" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cd "$scratch"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall("zip")' "$dist_dir/pel-shim-$version.zip"
tar -xzf "$dist_dir/pel-shim-$version.tgz"
chmod +x zip/pelx zip/linux-arm64/pelx

# program in the archive, its machine as readelf names it, its place in the package
for row in "pelx X86-64 linux-x64/pelx" "linux-arm64/pelx AArch64 linux-arm64/pelx"; do
    read -r program machine native <<<"$row"
    readelf -h "zip/$program" | grep "Machine: .*$machine\$" >/dev/null || fail "$program is not for $machine"
    if readelf -l "zip/$program" | grep 'Requesting program interpreter' >/dev/null; then
        fail "$program is not linked statically"
    fi
    if readelf -S "zip/$program" | grep '\.symtab' >/dev/null; then fail "$program is not stripped"; fi
    cmp "zip/$program" "package/native/$native" || fail "the package's $native is not the archive's $program"
done
cmp zip/pelx.exe package/native/win32-x64/pelx.exe || fail "the package's pelx.exe is not the archive's"
# A COFF symbol table is named by the pointer and count at 12 and 16 bytes
# past the PE signature's end.
python3 - zip/pelx.exe <<'PYTHON' || fail "pelx.exe carries a symbol table"
import struct, sys
data = open(sys.argv[1], "rb").read()
header = struct.unpack_from("<I", data, 0x3C)[0] + 4
pointer, count = struct.unpack_from("<II", data, header + 8)
sys.exit(0 if (pointer, count) == (0, 0) else 1)
PYTHON

arm64_pelx() { qemu-aarch64-static zip/linux-arm64/pelx "$@"; }
arm64_pelx --version | grep -x "pelx $version" >/dev/null || fail "pelx for ARM64 does not name $version"

# One tree twice, linked by each pelx: the same report, the same files.
make_tree() {
    mkdir -p "$1/node_modules/tool/bin" "$1/node_modules/@scope/other" "$1/node_modules/bad"
    echo '{"name":"tool","bin":{"tool":"bin/cli.js","tool-sh":"bin/run"}}' >"$1/node_modules/tool/package.json"
    printf '#!/usr/bin/env -S node --flag\nconsole.log(1)\n' >"$1/node_modules/tool/bin/cli.js"
    printf '#!/bin/sh\necho\n' >"$1/node_modules/tool/bin/run"
    echo '{"name":"@scope/other","bin":"x.mjs"}' >"$1/node_modules/@scope/other/package.json"
    echo 'export {}' >"$1/node_modules/@scope/other/x.mjs"
    echo '{"name":"bad","bin":{"con":"x.js","up":"../tool/bin/cli.js"}}' >"$1/node_modules/bad/package.json"
}
without_time() { sed 's/"seconds":[0-9.e+-]*/"seconds":0/'; }
make_tree x64
make_tree arm64
# The refusals give a status of their own; the reports say which.
(cd x64 && ../zip/pelx link --json node_modules 2>../x64.err | without_time >../x64.json) || true
(cd arm64 && qemu-aarch64-static ../zip/linux-arm64/pelx link --json node_modules 2>../arm64.err |
    without_time >../arm64.json) || true
grep -q '"linked":3,' x64.json || fail "pelx for x86-64 did not link the tree: $(cat x64.json)"
grep -q "refused command 'con'" x64.err || fail "pelx for x86-64 did not refuse con: $(cat x64.err)"
for report in json err; do
    cmp "x64.$report" "arm64.$report" ||
        fail "the two pelx report the link differently: $(diff "x64.$report" "arm64.$report")"
done
diff -r x64 arm64 >/dev/null || fail "the two pelx wrote different files: $(diff -r x64 arm64 | head)"
(cd arm64 && qemu-aarch64-static ../zip/linux-arm64/pelx show --json node_modules/.bin/tool.pelx) >arm64-show.json
(cd x64 && ../zip/pelx show --json node_modules/.bin/tool.pelx) >x64-show.json
cmp x64-show.json arm64-show.json || fail "the two pelx show tool.pelx differently"
echo "the release's programs are static, stripped and the package's; pelx for ARM64 links as pelx for x86-64 does"

# The libraries, for their machines, exporting what the header declares.
for row in "linux-x64/libpelshim.so.1 X86-64" "linux-arm64/libpelshim.so.1 AArch64"; do
    read -r library machine <<<"$row"
    readelf -h "zip/lib/$library" | grep "Machine: .*$machine\$" >/dev/null || fail "$library is not for $machine"
    readelf -d "zip/lib/$library" | grep 'SONAME.*\[libpelshim.so.1\]' >/dev/null || fail "$library has no SONAME libpelshim.so.1"
done
for library in zip/lib/linux-x64/libpelshim.so.1 zip/lib/linux-arm64/libpelshim.so.1 zip/lib/win-x64/libpelshim-1.dll \
    zip/lib/win-x64/libpelshim-1.def zip/lib/win-x64/libpelshim-1.lib; do
    python3 "$library_tests/check_exports.py" "$library" zip/include/pel_shim.h >exports.out ||
        fail "$library: $(cat exports.out)"
done
x86_64-w64-mingw32-objdump -p zip/lib/win-x64/libpelshim-1.dll | grep 'DLL Name' >dll-imports
[ "$(sort dll-imports | tr -s ' \t' ' ')" = "$(printf ' DLL Name: KERNEL32.dll\n DLL Name: msvcrt.dll\n DLL Name: ntdll.dll')" ] ||
    fail "the DLL needs DLLs other than the system's: $(cat dll-imports)"

# The C consumer through each pkg-config file, linking a small tree.
mkdir -p consumer/node_modules/tool
echo '{"name":"tool","bin":{"tool":"cli.js"}}' >consumer/node_modules/tool/package.json
echo '#!/usr/bin/env node' >consumer/node_modules/tool/cli.js
consumer() { # NAME PLATFORM COMPILER [--static]
    local name=$1 platform=$2 compiler=$3 static=${4:-}
    # shellcheck disable=SC2046,SC2086 # pkg-config's words are separate arguments; $static may be none
    "$compiler" -std=c11 -Wall -Wextra -Werror -pedantic ${static:+-static} \
        "$library_tests/consumer/link_tree.c" -o "consumer/$name" \
        $(PKG_CONFIG_PATH="$PWD/zip/lib/$platform/pkgconfig" pkg-config --cflags --libs $static pel-shim)
}
run_consumer() { # NAME [RUNNER...]
    local name=$1
    shift
    rm -rf consumer/node_modules/.bin
    "$@" "consumer/$name" tree consumer/node_modules - >"consumer/$name.out" 2>&1 ||
        fail "the consumer $name failed: $(cat "consumer/$name.out")"
    grep -qx 'status PEL_SHIM_OK, 1 records' "consumer/$name.out" || fail "$name: $(cat "consumer/$name.out")"
    [ -f consumer/node_modules/.bin/tool.exe ] && [ -f consumer/node_modules/.bin/tool.pelx ] ||
        fail "$name placed no shim"
}
consumer shared linux-x64 cc
consumer static linux-x64 cc --static
consumer arm64-static linux-arm64 aarch64-linux-gnu-gcc --static
# For Windows built only (the Wine suite runs the DLL's consumer): through
# the import library the program loads the DLL, linked statically it needs
# no DLL but the system's.
consumer windows-dll win-x64 x86_64-w64-mingw32-gcc-posix
consumer windows-static win-x64 x86_64-w64-mingw32-gcc-posix --static
x86_64-w64-mingw32-objdump -p consumer/windows-dll.exe | grep 'DLL Name: libpelshim-1.dll' >/dev/null ||
    fail "the consumer built through the import library does not load libpelshim-1.dll"
if x86_64-w64-mingw32-objdump -p consumer/windows-static.exe | grep 'DLL Name' | grep -v 'KERNEL32\|msvcrt\|ntdll' >/dev/null; then
    fail "the consumer linked statically needs a DLL other than the system's"
fi
LD_LIBRARY_PATH=zip/lib/linux-x64 run_consumer shared
readelf -d consumer/shared | grep 'NEEDED.*\[libpelshim.so.1\]' >/dev/null || fail "the shared consumer does not load libpelshim.so.1"
run_consumer static
run_consumer arm64-static qemu-aarch64-static
# And through find_package(PelShim), as the archive's README says.
cmake -S "$library_tests/consumer" -B consumer/cmake -DPelShim_DIR="$PWD/zip/lib/linux-x64/cmake/PelShim" \
    >consumer/cmake.log 2>&1 && cmake --build consumer/cmake >>consumer/cmake.log 2>&1 ||
    fail "find_package(PelShim) through lib/linux-x64: $(cat consumer/cmake.log)"
cp consumer/cmake/link_tree consumer/cmake-static
run_consumer cmake-static
echo "each library is for its machine and exports the header's functions alone; the consumer links through each pkg-config file and the CMake package"
