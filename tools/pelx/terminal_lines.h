#pragma once

// Every line that pelx prints for a person (results, warnings, refusals,
// failures and errors of every command) is written here, and only here is it
// made safe to show: a name a package gives, a path or a word of the command
// line goes into a line as it is, and comes out of it escaped. --json
// documents are printed by their own rule (json_output.h).

#include <ostream>
#include <string_view>

// Writes `line` and a line end to `stream`, with every character that a
// terminal would act on or hide instead of showing it as `\u{XXXX}`: the
// controls (C0, DEL and C1; a line end or a tab in a name, too) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066
// to U+2069), which would reorder what follows them. A byte that begins no
// UTF-8 (a Linux file name may hold any) is `\x{HH}`; a surrogate encoded as
// if it were a code point (the UTF-8 form pelx gives a lone surrogate of the
// shim's UTF-16 texts) is `\u{XXXX}` too.
void print_line(std::ostream& stream, std::string_view line);

// The rule, for the commands' help.
extern const char* const lines_help;
