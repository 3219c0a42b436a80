#!/usr/bin/env bash
# The library keeps no global mutable state (include/pel_shim.h promises
# it): no object of the static archive, which holds the face and every
# library of the engine, may define data in a writable section (.data,
# .bss, their thread-local forms, a common symbol) but the few below, each
# for its reason. Read-only data after relocation (.data.rel.ro) is no
# state. A symbol that fails the check is printed with its object.
# check_global_data.sh ARCHIVE [OBJDUMP]
set -euo pipefail
archive=$1 objdump=${2:-objdump}

# What may stay, by section and symbol as objdump -C prints them:
# - DW.ref.*: the exception tables' reference to the personality routine or
#   to a type a handler catches, which the compiler puts in every object that
#   unwinds and which only the loader writes, when it relocates it;
# - scripted_process.cpp's `current`: the scripted process of one thread,
#   for the shim's code, which calls the system through a header of plain
#   functions with no context; set only while run_scripted_process runs on
#   that thread, and each thread has its own.
allowed='^(\.data\.rel\.local\.DW\.ref\.[^ ]+ DW\.ref\.[^ ]+|\.tbss \(anonymous namespace\)::current)$'

# objdump -t lines: ADDRESS FLAGS SECTION<TAB>SIZE NAME; an object starts
# with "NAME.o:     file format ...". Section symbols (flag d) are not data.
found=$("$objdump" -t -C "$archive" | awk -v allowed="$allowed" '
    / file format / { object = $1; next }
    /^[0-9a-f]+ / {
        split($0, halves, "\t")
        head = halves[1]
        n = split(head, words, " ")
        section = words[n]
        flags = substr(head, length(words[1]) + 2, 7)
        if (flags ~ /d/) next
        if (section !~ /^\.(data|bss|tdata|tbss)/ && section != "*COM*") next
        if (section ~ /^\.data\.rel\.ro/) next
        name = halves[2]
        sub(/^[0-9a-f]+ +/, "", name)
        sub(/^\.hidden +/, "", name)
        if ((section " " name) ~ allowed) next
        print object " " section " " name
    }')
if [ -n "$found" ]; then
    echo "check_global_data: writable global data in $archive:"
    echo "$found"
    exit 1
fi
echo "check_global_data: no writable global data in $archive but what is allowed"
