#pragma once

// The commands of pelx. Each lives in a file of its own, <name>_command.cpp,
// that defines add_<name>_command: it adds the command to the pelx
// application with its options and help, and a callback that runs it and
// sets `status`. A new command is its file, its line in PELX_COMMANDS and
// the file in tools/CMakeLists.txt.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <ostream>
#include <string>

#include "exit_status.h"

#define PELX_COMMANDS(COMMAND) \
    COMMAND(write)             \
    COMMAND(show)              \
    COMMAND(explain)           \
    COMMAND(link)

// Where a command writes results (out) and problems (err), and what it ends with.
struct CommandRun {
    std::ostream& out;
    std::ostream& err;
    int status = exit_done;
};

#define PELX_DECLARE_COMMAND(name) void add_##name##_command(CLI::App& pelx, CommandRun& run);
PELX_COMMANDS(PELX_DECLARE_COMMAND)
#undef PELX_DECLARE_COMMAND

// Adds an option whose value is text for the shim, held as UTF-16: a value
// that is not UTF-8, or longer than `max_units` UTF-16 units, is bad usage.
CLI::Option* add_text_option(CLI::App& command, const std::string& name, std::u16string* text,
                             const std::string& help, size_t max_units = std::u16string::npos);

// The table of exit statuses for a help text: their meanings for every
// command, or (`for_link`) for link.
std::string exit_status_help(bool for_link);

// A check that makes an empty value bad usage: "is empty; " and `advice`.
CLI::Validator refuse_empty(const std::string& advice);
