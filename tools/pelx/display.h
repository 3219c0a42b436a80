#pragma once

// What show and explain print: lines for a person at a terminal, or one
// JSON document (with --json, by the rule of json_output.h) whose field
// names stay as they are.

#include <ostream>
#include <string>

#include "lib/engine/file_access.h"
#include "lib/engine/shim_run.h"

void print_show(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);
void print_show_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);

void print_explain(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);
void print_explain_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);

// How both show texts, and the stages they cite, for the commands' help.
extern const char* const texts_help;
std::string stages_help();
