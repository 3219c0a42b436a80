#!/usr/bin/env bash
# Makes the release twice from clean, each in a build directory of its own,
# with the build constants of this checkout, and fails unless the archive, the
# npm package and the sums are byte-identical; then checks the release
# against its own sums, that the archive holds what its README lists and the
# C library of each platform, and that no library carries a time.
set -euo pipefail
# A grep at the end of a pipe reads all its input (no -q): one that ends at
# its first match may cut its writer off, and pipefail fails the pipe.
source_dir=$1
constants_dir=$2
version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# This runs under `make test`: the inner makes are not part of that one.
unset MAKEFLAGS MFLAGS MAKELEVEL
constant() { cat "$constants_dir/$1"; }
make_dist() {
    make -C "$source_dir" --no-print-directory BUILD="$scratch/$1" dist \
        PEL_INSTALL_HOST="$(constant PEL_INSTALL_HOST)" PEL_ISSUES_URL="$(constant PEL_ISSUES_URL)" \
        >"$scratch/$1.log" 2>&1 || { cat "$scratch/$1.log"; echo "FAILED: make dist in $1" >&2; exit 1; }
}
make_dist first &
first=$!
make_dist second &
second=$!
wait $first
wait $second

files=(pel-shim-$version.zip pel-shim-$version.tgz SHA256SUMS)
for file in "${files[@]}"; do
    if ! cmp "$scratch/first/dist/$file" "$scratch/second/dist/$file"; then
        echo "FAILED: two clean builds give two different $file" >&2
        exit 1
    fi
done
echo "two clean builds are byte-identical: $(cd "$scratch/first/dist" && sha256sum "${files[@]}" | cut -c1-16 | tr '\n' ' ')"

dist=$scratch/first/dist
cd "$dist"
sha256sum --quiet --ignore-missing -c SHA256SUMS
python3 - "pel-shim-$version.zip" "$(constant PEL_INSTALL_HOST)" "$(constant PEL_ISSUES_URL)" <<'PYTHON'
import json, struct, sys, zipfile
archive, host, issues = sys.argv[1:]
with zipfile.ZipFile(archive) as zip_file:
    names = zip_file.namelist()
    elf = ["libpelshim.a", "libpelshim.so", "libpelshim.so.1"]
    windows = ["libpelshim-1.def", "libpelshim-1.dll", "libpelshim-1.lib", "libpelshim.a", "libpelshim.dll.a"]
    library = []
    for platform, files in (("linux-arm64", elf), ("linux-x64", elf), ("win-x64", windows)):
        library += [f"lib/{platform}/{name}" for name in
                    ["cmake/PelShim/PelShimConfig.cmake", "cmake/PelShim/PelShimConfigVersion.cmake",
                     *files, "pkgconfig/pel-shim.pc"]]
    expected = ["x64/pel-shim.exe", "arm64/pel-shim.exe", "pelx.exe", "pelx", "linux-arm64/pelx",
                "bin-metadata-vectors.json", "include/pel_shim.h", *library, "README.txt", "LICENSE"]
    if names != expected:
        sys.exit(f"FAILED: the archive holds {names}, not {expected}")
    for info in zip_file.infolist():
        if info.date_time != (1980, 1, 1, 0, 0, 0):
            sys.exit(f"FAILED: {info.filename} carries the time {info.date_time}")
    # No time of the build in a library: the members of an archive carry
    # the time 0 and owner 0 (ar's deterministic mode; its table of long
    # names, "//", carries none), and so does the DLL's COFF header (its time
    # stamp, 8 bytes past the PE signature's start).
    for name in names:
        data = zip_file.read(name)
        if name.endswith((".a", ".lib")):
            at = 8
            while at < len(data):
                member, time, owner, group = (data[at:at + 16].strip(), data[at + 16:at + 28].strip(),
                                              data[at + 28:at + 34].strip(), data[at + 34:at + 40].strip())
                if member != b"//" and (time, owner, group) != (b"0", b"0", b"0"):
                    sys.exit(f"FAILED: {name}'s member {member} carries the time {time}, "
                             f"owner {owner}, group {group}")
                at += 60 + int(data[at + 48:at + 58])
                at += at % 2
        if name.endswith(".dll"):
            header = struct.unpack_from("<I", data, 0x3C)[0]
            if struct.unpack_from("<I", data, header + 8)[0] != 0:
                sys.exit(f"FAILED: {name} carries a time stamp")
    readme = zip_file.read("README.txt").decode("ascii")
    for value in (host, issues):
        if value not in readme:
            sys.exit(f"FAILED: README.txt does not name the build constant {value}")
    # The vectors' reports carry the constants of this release.
    vectors = json.loads(zip_file.read("bin-metadata-vectors.json"))
    if (vectors["install_host"], vectors["issues_url"]) != (host, issues):
        sys.exit("FAILED: bin-metadata-vectors.json names other build constants: "
                 f"{vectors['install_host']}, {vectors['issues_url']}")
PYTHON
mkdir unpacked
cd unpacked
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall()' "../pel-shim-$version.zip"
chmod +x pelx
# Every file of the archive is in the sums, and matches.
files_in_archive=$(find . -type f | wc -l)
[ "$(sha256sum -c --ignore-missing ../SHA256SUMS | grep -c ': OK$')" -eq "$files_in_archive" ] ||
    { echo "FAILED: SHA256SUMS does not hold the $files_in_archive files of the archive" >&2; exit 1; }
if readelf -l pelx | grep 'Requesting program interpreter' >/dev/null; then
    echo "FAILED: the archive's pelx is not linked statically" >&2
    exit 1
fi
./pelx --version | grep -x "pelx $version" >/dev/null || { echo "FAILED: pelx --version does not name $version" >&2; exit 1; }
echo "the release checks against its sums; pelx is static and names $version"
