#pragma once

// What show and explain print: lines for a person at a terminal, or one JSON
// document (with --json) whose field names stay as they are.

#include <optional>
#include <ostream>
#include <string>

#include "file_access.h"
#include "format/metadata_rules.h"
#include "shim_run.h"

// The rule of docs/bin-metadata.md behind the outcome's failure, where the
// file itself is at fault: its decoding, the closing quote of its target, a
// child's command line too long for Windows (rule 7, with the outcome's
// node_modules directory and argument tail, or the shortest ones). A file
// longer than the shim reads breaks rule 1 whatever the shim makes of it.
std::optional<BrokenRule> rule_behind(const FileRead& read, const ShimOutcome& outcome);

void print_show(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);
void print_show_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);

void print_explain(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);
void print_explain_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome);

// How both show texts, and the stages they cite, for the commands' help.
extern const char* const texts_help;
std::string stages_help();
