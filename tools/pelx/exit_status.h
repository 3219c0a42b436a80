#pragma once

// The exit statuses of pelx, one table: each status's name, its number, what
// it means for every command (`pelx --help`) and what it means for link
// (`pelx link --help`). A hook runs link after every install, so link ends 0
// for what it can only report; --strict asks for 1 instead. Each meaning
// fits one line of the help after its number.
#define PELX_EXIT_STATUSES(STATUS)                                                                \
    STATUS(done, 0, "done",                                                                       \
           "DIR read and every write or removal done, also with commands not linked")             \
    STATUS(rejected, 1,                                                                           \
           "the shim would refuse the file; with link --strict, a command not linked",            \
           "with --strict, a command refused, skipped or in conflict")                            \
    STATUS(usage, 2, "bad usage, or a file or directory that cannot be read, written or removed", \
           "bad usage, DIR unreadable, or a file that cannot be written or removed")

#define PELX_EXIT_CONSTANT(name, number, meaning, link_meaning) \
    constexpr int exit_##name = number;                         \
    static_assert(sizeof meaning <= 76 && sizeof link_meaning <= 76, "longer than a help line");
PELX_EXIT_STATUSES(PELX_EXIT_CONSTANT)
#undef PELX_EXIT_CONSTANT
