#!/usr/bin/env bash
# Configures the project in scratch directories and fails unless
#  - a configuration that sets no build constant carries the project's own
#    addresses,
#  - each bad value is refused with a message that names the constant,
#  - a good value is compiled into the generated header as a C string,
#  - the checkout's setting (the Makefile's directory of constants) holds
#    across make commands until it is set again, and a build configured with
#    it configures again when it changes.
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/../check_support.sh"

configure() {  # cmake -D arguments -> output in $scratch/out, status returned
    rm -rf "$scratch/build"
    cmake -S "$source_dir" -B "$scratch/build" -G Ninja "$@" >"$scratch/out" 2>&1
}

header_holds() {  # name literal
    grep -qxF "#define $1 $2" "$scratch/build/generated/build_constants.h"
}

refused() {  # what name value
    if configure "-D$2=$3"; then
        fail "$1 was accepted"
    elif ! grep -q "$2" "$scratch/out"; then
        fail "$1 was refused without naming $2"
    else
        echo "refused as it should be: $1"
    fi
}

if configure && header_holds PEL_INSTALL_HOST '"get.pel.dev"' &&
   header_holds PEL_ISSUES_URL '"https://pel.dev/issues/new"'; then
    echo "with nothing set, the project's own addresses"
else
    fail "a configuration without build constants does not carry the project's addresses"
fi

refused "an empty install host" PEL_INSTALL_HOST ""
refused "an empty issues address" PEL_ISSUES_URL ""
refused "an escape character" PEL_INSTALL_HOST $'get.example.org\e[31m'
refused "a line break" PEL_ISSUES_URL $'https://example.org/\nissues'
refused "a non-ASCII character" PEL_INSTALL_HOST "gét.example.org"

if configure -DPEL_ISSUES_URL='https://example.org/a?b="c"&d\e;f'; then
    if header_holds PEL_ISSUES_URL '"https://example.org/a?b=\"c\"&d\\e;f"'; then
        echo "accepted and quoted: a value with quotes, a backslash and a semicolon"
    else
        fail "the generated header does not hold the quoted value"
    fi
else
    cat "$scratch/out"
    fail "a printable value was refused"
fi

# The Makefile's own rule stores what a command line gives, and only that. A
# make that runs the suite hands its own command line down; it is dropped.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
checkout=$scratch/checkout
make_constants() { make --no-print-directory -C "$source_dir" BUILD="$checkout" constants "$@"; }
stored() { cat "$checkout/constants/$1" 2>/dev/null; }
host='get.example.org' url='https://example.org/pel/issues?a=$b&c='\''d'\'''
make_constants PEL_INSTALL_HOST="$host" PEL_ISSUES_URL="$url"
make_constants
make_constants PEL_INSTALL_HOST=other.example.org
if [ "$(stored PEL_INSTALL_HOST)" = other.example.org ] && [ "$(stored PEL_ISSUES_URL)" = "$url" ]; then
    echo "make keeps each value until it is set again"
else
    fail "make stored '$(stored PEL_INSTALL_HOST)' and '$(stored PEL_ISSUES_URL)'"
fi

if configure -DPEL_CONSTANTS_DIR="$checkout/constants" -DPEL_INSTALL_HOST=ignored.example.org &&
   header_holds PEL_INSTALL_HOST '"other.example.org"'; then
    printf '%s' changed.example.org >"$checkout/constants/PEL_INSTALL_HOST"
    if cmake --build "$scratch/build" --target pel_format >"$scratch/out" 2>&1 &&
       header_holds PEL_INSTALL_HOST '"changed.example.org"'; then
        echo "a build takes the checkout's setting and follows its change"
    else
        cat "$scratch/out"
        fail "a build did not configure again when the checkout's setting changed"
    fi
else
    cat "$scratch/out"
    fail "a configuration did not take the checkout's setting"
fi
exit $((failures > 0))
