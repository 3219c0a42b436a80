#!/usr/bin/env bash
# Configures the project with bad build constants and fails unless each
# configuration is refused with a message that names the constant; a good
# value is accepted and compiled into the generated header as a C string.
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

configure() {  # name value -> output in $scratch/out, status returned
    rm -rf "$scratch/build"
    cmake -S "$source_dir" -B "$scratch/build" -G Ninja "-D$1=$2" >"$scratch/out" 2>&1
}

refused() {  # what name value
    if configure "$2" "$3"; then
        echo "FAILED: $1 was accepted"
        failures=$((failures + 1))
    elif ! grep -q "$2" "$scratch/out"; then
        echo "FAILED: $1 was refused without naming $2"
        failures=$((failures + 1))
    else
        echo "refused as it should be: $1"
    fi
}

refused "an empty install host" PEL_INSTALL_HOST ""
refused "an empty issues address" PEL_ISSUES_URL ""
refused "an escape character" PEL_INSTALL_HOST $'get.pel.dev\e[31m'
refused "a line break" PEL_ISSUES_URL $'https://pel.dev/\nissues'
refused "a non-ASCII character" PEL_INSTALL_HOST "gét.pel.dev"

if configure PEL_ISSUES_URL 'https://example.org/a?b="c"&d\e'; then
    expected='#define PEL_ISSUES_URL "https://example.org/a?b=\"c\"&d\\e"'
    if grep -qxF "$expected" "$scratch/build/generated/build_constants.h"; then
        echo "accepted and quoted: a value with quotes and a backslash"
    else
        echo "FAILED: the generated header does not hold $expected"
        failures=$((failures + 1))
    fi
else
    echo "FAILED: a printable value was refused"
    cat "$scratch/out"
    failures=$((failures + 1))
fi
exit $((failures > 0))
