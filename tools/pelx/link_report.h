#pragma once

// The report of `pelx link`: the refusals, skips, conflicts, failures and
// warnings on `err` in both forms; on `out` a line for each command written
// (or, with --verbose, left as it was), each NAME.ps1 removed, and a closing
// count, or one JSON document (by the rule of json_output.h) whose field
// names stay as they are.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "lib/engine/link_plan.h"
#include "lib/engine/shim_image.h"

// What `pelx link` is asked: the engine's request, and what only the
// command line has (how the run is reported, what its exit status makes of
// a command not linked, where the image comes from).
struct LinkOptions {
    LinkRequest request;
    bool json = false;           // one JSON document on standard output
    bool verbose = false;        // a line for each command already right, too
    bool strict = false;         // a command not linked makes the status exit_rejected
    std::filesystem::path shim;  // the image to use; empty: the one pelx carries
    std::string architecture{shim_machines[0]};  // of the carried image
};

// `counts` are the plans' outcome counts, `status` the run's exit status,
// `seconds` how long it took.
void print_link(std::ostream& out, std::ostream& err, const LinkOptions& options,
                const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                double seconds);
