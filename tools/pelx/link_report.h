#pragma once

// The report of `pelx link`: the refusals, skips, conflicts, failures and
// warnings on `err` in both forms; on `out` a line for each command written
// (or, with --verbose, left as it was), each NAME.ps1 removed, and a closing
// count, or one JSON document (by the rule of json_output.h) whose field
// names stay as they are.

#include <ostream>
#include <vector>

#include "engine/link_plan.h"

// `counts` are the plans' outcome counts, `status` the run's exit status,
// `seconds` how long it took.
void print_link(std::ostream& out, std::ostream& err, const LinkOptions& options,
                const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                double seconds);
