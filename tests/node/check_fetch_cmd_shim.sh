#!/usr/bin/env bash
# Runs scripts/fetch-cmd-shim, copied beside a pin of a made-up package, over
# a cache of its own that already holds the package's tarball, so that
# nothing is downloaded; fails unless
#  - a tarball of the pinned integrity is unpacked whole into the cache, and
#    a second run reuses it and prints nothing,
#  - a tarball of any other content is refused with both integrities, and
#    nothing is unpacked of it,
#  - a package that declares a dependency is refused, naming it, and not
#    unpacked,
#  - --path names the package's directory in the cache.
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/../check_support.sh"

# A package as npm packs it: everything below package/.
make_tarball() {  # TARBALL PACKAGE_JSON
    rm -rf "$scratch/package"
    mkdir -p "$scratch/package/package/lib"
    printf '%s\n' "$2" >"$scratch/package/package/package.json"
    printf 'module.exports = () => Promise.resolve()\n' >"$scratch/package/package/lib/index.js"
    tar -czf "$1" -C "$scratch/package" package
}

pin_to() {  # TARBALL
    printf 'package=pel-fake-shim\nversion=1.2.3\nintegrity=%s\n' "$(integrity_of "$1")" \
        >"$scratch/checkout/bench/peer/cmd-shim.txt"
}

mkdir -p "$scratch/checkout/scripts" "$scratch/checkout/bench/peer"
cp "$source_dir/scripts/fetch-cmd-shim" "$source_dir/scripts/fetch-tarball" "$scratch/checkout/scripts/"
fetch="$scratch/checkout/scripts/fetch-cmd-shim"
cache="$scratch/cache/pel-shim/pel-fake-shim-1.2.3"
export XDG_CACHE_HOME="$scratch/cache"
make_tarball "$scratch/good.tgz" '{"name": "pel-fake-shim", "version": "1.2.3", "main": "lib/index.js"}'
pin_to "$scratch/good.tgz"

[ "$("$fetch" --path)" = "$cache/package" ] || fail "--path: $("$fetch" --path)"

mkdir -p "$cache"
cp "$scratch/good.tgz" "$cache/pel-fake-shim-1.2.3.tgz"
"$fetch" >"$scratch/out" 2>&1 || fail "a tarball of the pinned integrity was refused: $(cat "$scratch/out")"
cmp -s "$cache/package/lib/index.js" "$scratch/package/package/lib/index.js" ||
    fail "lib/index.js is not the tarball's"
"$fetch" >"$scratch/out" 2>&1 || fail "the second run failed"
[ -s "$scratch/out" ] && fail "the second run printed: $(cat "$scratch/out")"

rm -rf "$cache"
mkdir -p "$cache"
cp "$scratch/good.tgz" "$cache/pel-fake-shim-1.2.3.tgz"
printf 'x' >>"$cache/pel-fake-shim-1.2.3.tgz"
"$fetch" >"$scratch/out" 2>&1 && fail "a tampered tarball was accepted"
grep -q "REFUSED pel-fake-shim@1.2.3" "$scratch/out" || fail "no refusal: $(cat "$scratch/out")"
grep -qF "$(integrity_of "$cache/pel-fake-shim-1.2.3.tgz")" "$scratch/out" ||
    fail "the tarball's integrity is not given"
grep -qF "$(integrity_of "$scratch/good.tgz")" "$scratch/out" || fail "the pinned integrity is not given"
[ -e "$cache/package" ] && fail "a tampered tarball was unpacked"

rm -rf "$cache"
mkdir -p "$cache"
make_tarball "$cache/pel-fake-shim-1.2.3.tgz" \
    '{"name": "pel-fake-shim", "version": "1.2.3", "dependencies": {"unpinned": "^1.0.0"}}'
pin_to "$cache/pel-fake-shim-1.2.3.tgz"
"$fetch" >"$scratch/out" 2>&1 && fail "a package with a dependency was accepted"
grep -q "REFUSED pel-fake-shim@1.2.3: it declares dependencies (unpinned)" "$scratch/out" ||
    fail "no refusal naming the dependency: $(cat "$scratch/out")"
[ -e "$cache/package" ] && fail "a package with a dependency was unpacked"

[ "$failures" -eq 0 ] && echo "fetch-cmd-shim: all checks passed"
exit $((failures > 0))
