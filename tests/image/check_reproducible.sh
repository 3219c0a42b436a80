#!/usr/bin/env bash
# Builds the shim a second time from clean, in another directory, with the
# same toolchain and build constants, and fails unless the two images are
# byte-identical.
set -euo pipefail
source_dir=$1
windows_build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

constant() { sed -n "s/^$1:STRING=//p" "$windows_build/CMakeCache.txt"; }
cmake -S "$source_dir" -B "$scratch" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$windows_build/CMakeCache.txt")" \
    -DPEL_INSTALL_HOST="$(constant PEL_INSTALL_HOST)" -DPEL_ISSUES_URL="$(constant PEL_ISSUES_URL)" >/dev/null
cmake --build "$scratch" --target pel-shim >/dev/null
if cmp "$windows_build/pel-shim.exe" "$scratch/pel-shim.exe"; then
    echo "two clean builds are byte-identical: $(sha256sum < "$scratch/pel-shim.exe" | cut -c1-16)"
else
    echo "FAILED: a second clean build differs" >&2
    exit 1
fi
