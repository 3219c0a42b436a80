#!/usr/bin/env bash
# Runs scripts/fetch-node, copied beside pins of a made-up package for two
# lines, over a cache of its own that already holds the package's tarballs,
# so that nothing is downloaded; fails unless
#  - a tarball of the pinned integrity gives bin/node.exe, and a second run
#    reuses it and prints nothing,
#  - a tarball of any other content is refused with a message that gives both
#    integrities, and no node.exe is made of it,
#  - --path names the file in the cache, under XDG_CACHE_HOME or else
#    ~/.cache, of the default line 24 or of the line given, and refuses a
#    line that is not pinned.
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/../check_support.sh"

mkdir -p "$scratch/checkout/scripts" "$scratch/checkout/tests/node" "$scratch/package/package/bin"
cp "$source_dir/scripts/fetch-node" "$source_dir/scripts/fetch-tarball" "$scratch/checkout/scripts/"
fetch="$scratch/checkout/scripts/fetch-node"
printf 'MZ not really node\n' >"$scratch/package/package/bin/node.exe"
tar -czf "$scratch/good.tgz" -C "$scratch/package" package
for line_version in 24:1.2.3 22:1.0.0; do
    printf 'package=pel-fake-node\nversion=%s\nintegrity=%s\n' "${line_version#*:}" \
        "$(integrity_of "$scratch/good.tgz")" >"$scratch/checkout/tests/node/node-${line_version%%:*}.txt"
done
cache="$scratch/cache/pel-shim/pel-fake-node-1.2.3"
other_cache="$scratch/cache/pel-shim/pel-fake-node-1.0.0"
export XDG_CACHE_HOME="$scratch/cache"

[ "$("$fetch" --path)" = "$cache/bin/node.exe" ] || fail "--path under XDG_CACHE_HOME: $("$fetch" --path)"
[ "$("$fetch" --path 22)" = "$other_cache/bin/node.exe" ] || fail "--path 22: $("$fetch" --path 22)"
[ "$(XDG_CACHE_HOME='' HOME=/nowhere "$fetch" --path)" = /nowhere/.cache/pel-shim/pel-fake-node-1.2.3/bin/node.exe ] ||
    fail "--path under HOME"
if "$fetch" --path 20 >"$scratch/out" 2>&1; then
    fail "--path of a line that is not pinned gave: $(cat "$scratch/out")"
fi
grep -q "no Node.js of line '20' is pinned" "$scratch/out" || fail "no refusal of line 20: $(cat "$scratch/out")"

mkdir -p "$cache" "$other_cache"
cp "$scratch/good.tgz" "$cache/pel-fake-node-1.2.3.tgz"
cp "$scratch/good.tgz" "$other_cache/pel-fake-node-1.0.0.tgz"
if ! "$fetch" >"$scratch/out" 2>&1; then
    fail "a tarball of the pinned integrity was refused: $(cat "$scratch/out")"
fi
cmp -s "$cache/bin/node.exe" "$scratch/package/package/bin/node.exe" || fail "bin/node.exe is not the tarball's"
cmp -s "$other_cache/bin/node.exe" "$scratch/package/package/bin/node.exe" || fail "line 22's node.exe is not the tarball's"
"$fetch" >"$scratch/out" 2>&1 || fail "the second run failed"
[ -s "$scratch/out" ] && fail "the second run printed: $(cat "$scratch/out")"

rm -rf "$cache"
mkdir -p "$cache"
cp "$scratch/good.tgz" "$cache/pel-fake-node-1.2.3.tgz"
printf 'x' >>"$cache/pel-fake-node-1.2.3.tgz"
if "$fetch" 24 >"$scratch/out" 2>&1; then
    fail "a tampered tarball was accepted"
fi
grep -q "REFUSED pel-fake-node@1.2.3" "$scratch/out" || fail "no refusal: $(cat "$scratch/out")"
grep -qF "$(integrity_of "$cache/pel-fake-node-1.2.3.tgz")" "$scratch/out" || fail "the tarball's integrity is not given"
grep -qF "$(integrity_of "$scratch/good.tgz")" "$scratch/out" || fail "the pinned integrity is not given"
[ -e "$cache/bin/node.exe" ] && fail "a node.exe was made of a tampered tarball"

[ "$failures" -eq 0 ] && echo "fetch-node: all checks passed"
exit $((failures > 0))
