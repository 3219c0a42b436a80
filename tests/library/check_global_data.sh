#!/usr/bin/env bash
# The library keeps no global mutable state (include/pel_shim.h promises
# it): no object of the static archive, which holds the face and every
# library of the engine, may define data in a writable section (.data,
# .bss, their thread-local forms, a common symbol) but the few below, each
# for its reason. Read-only data after relocation (.data.rel.ro) is no
# state. A symbol that fails the check is printed with its object. The
# archive is ELF (the host's, read by objdump's sections) or COFF (the
# Windows build's, whose read-only data is .rdata, read by nm's letters:
# d and b are .data and .bss).
# check_global_data.sh ARCHIVE [OBJDUMP [NM]]
set -euo pipefail
archive=$1 objdump=${2:-objdump} nm=${3:-nm}

# What may stay, by section (ELF) or letter (COFF) and symbol:
# - DW.ref.*: the exception tables' reference to the personality routine or
#   to a type a handler catches, which the compiler puts in every object that
#   unwinds and which only the loader writes, when it relocates it;
# - scripted_process.cpp's `current`: the scripted process of one thread,
#   for the shim's code, which calls the system through a header of plain
#   functions with no context; set only while run_scripted_process runs on
#   that thread, and each thread has its own (in COFF, the variable of
#   mingw-w64's emulated thread-local storage, which names it).
allowed='^(\.data\.rel\.local\.DW\.ref\.[^ ]+ DW\.ref\.[^ ]+|\.tbss \(anonymous namespace\)::current|d __emutls_v\._ZN12_GLOBAL__N_17currentE)$'

elf_data() {
    # objdump -t lines: ADDRESS FLAGS SECTION<TAB>SIZE NAME, an object
    # starting with "NAME.o:     file format ..."; a section's own symbol
    # (flag d) is no data.
    "$objdump" -t -C "$archive" | awk -v allowed="$allowed" '
        / file format / { object = $1; next }
        /^[0-9a-f]+ / {
            split($0, halves, "\t")
            n = split(halves[1], words, " ")
            section = words[n]
            if (substr(halves[1], length(words[1]) + 2, 7) ~ /d/) next
            if (section !~ /^\.(data|bss|tdata|tbss)/ && section != "*COM*") next
            if (section ~ /^\.data\.rel\.ro/) next
            name = halves[2]
            sub(/^[0-9a-f]+ +/, "", name)
            sub(/^\.hidden +/, "", name)
            if ((section " " name) ~ allowed) next
            print object " " section " " name
        }'
}

coff_data() {
    # nm lines: ADDRESS LETTER NAME, an object starting with "NAME.o:";
    # a name that begins with a dot is a section's own.
    "$nm" "$archive" | awk -v allowed="$allowed" '
        /:$/ { object = $1; next }
        NF == 3 && $2 ~ /^[dDbB]$/ && $3 !~ /^\./ {
            if ((tolower($2) " " $3) ~ allowed) next
            print object " " $2 " " $3
        }'
}

if [[ $("$objdump" -f "$archive") == *"file format pe-"* ]]; then
    found=$(coff_data)
else
    found=$(elf_data)
fi
if [ -n "$found" ]; then
    echo "check_global_data: writable global data in $archive:"
    echo "$found"
    exit 1
fi
echo "check_global_data: no writable global data in $archive but what is allowed"
