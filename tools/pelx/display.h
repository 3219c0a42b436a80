#pragma once

// What show, explain and link print: lines for a person at a terminal, or
// one JSON document (with --json) whose field names stay as they are. Every
// document is written by one rule (json_help): its fields in the order given
// here, in ASCII.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "file_access.h"
#include "format/metadata_rules.h"
#include "link_plan.h"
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

// The report of `pelx link`: the refusals, skips, conflicts, failures and
// warnings on `err` in both forms; on `out` a line for each command written
// (or, with --verbose, left as it was) and a closing count, or the JSON
// document. `counts` are the plans' outcome counts, `status` the run's exit
// status, `seconds` how long it took.
void print_link(std::ostream& out, std::ostream& err, const LinkOptions& options,
                const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                double seconds);

// How both show texts, and the stages they cite, for the commands' help.
extern const char* const texts_help;
std::string stages_help();
// The one rule of every JSON document, for the commands' help.
extern const char* const json_help;
