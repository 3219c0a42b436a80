#pragma once

// What show and explain print: lines for a person at a terminal, or one JSON
// document (with --json) whose field names stay as they are.

#include <cstddef>
#include <ostream>

#include "shim_run.h"

// `size` is the whole file's, which may exceed what the shim reads.
void print_show(std::ostream& out, size_t size, const ShimOutcome& outcome);
void print_show_json(std::ostream& out, size_t size, const ShimOutcome& outcome);

void print_explain(std::ostream& out, const ShimOutcome& outcome);
void print_explain_json(std::ostream& out, const ShimOutcome& outcome);

// How both show texts, for the commands' help.
extern const char* const texts_help;
