/*
 * Prints the finished plans and decides nothing: outcomes, counts and status arrive already
 * settled. Control enters at print_link, which sends problems to `err` first, then gives `out`
 * either one JSON document or lines of text ending in the counts. Each printer walks the plans,
 * and the records inside them, in the order they hold, so the report keeps the order of the
 * planning. The wording comes from outcome_infos, which is indexed by Outcome just as the counts
 * are.
 */
#include "link_report.h"

#include <cstdio>
#include <string>

#include "common/text_helpers.h"
#include "file_access.h"
#include "json_output.h"

namespace {

// A file of the record's .bin, as the report names it.
std::string in_bin(const CommandRecord& record, const std::string& name) {
    // The directory given is labelled "." and its files are named bare: "tsc". A nested one shows
    // its path: "a/node_modules/.bin/tsc".
    return (record.node_modules == "." ? "" : record.node_modules + "/.bin/") + name;
}

std::string runs_as(const CommandRecord& record) {
    return record.has_interpreter ? record.interpreter + " " + record.target : record.target;
}

// Runs for the JSON form too, so a script that parses `out` still leaves the reasons readable on
// `err`. Warnings are printed whatever the outcome, so a linked command can have them.
void print_link_problems(std::ostream& err, const std::vector<BinPlan>& plans) {
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            // A record without a command has an empty command field, so the message names the
            // package alone.
            std::string of_package = !record.has_command
                                         ? "package " + in_quotes(record.package)
                                         : "command " + in_quotes(record.command) + " of package " +
                                               in_quotes(record.package);
            for (const std::string& warning : record.warnings) {
                err << "pelx link: warning: " << of_package << ": " << warning << "\n";
            }
            switch (record.outcome) {
            case Outcome::refused:
            case Outcome::skipped:
                err << "pelx link: " << info_of(record.outcome).name << " " << of_package << ": "
                    << record.reason << "\n";
                break;
            case Outcome::conflict:
                err << "pelx link: conflict: " << of_package << " is not linked: " << record.reason
                    << "\n";
                break;
            case Outcome::failed:
                // A failure that belongs to no package, such as a directory that cannot be read,
                // has only its reason to print.
                err << "pelx link: " << (record.package.empty() ? "" : of_package + ": ")
                    << record.reason << "\n";
                break;
            default:
                break;
            }
        }
    }
}

void print_link_results(std::ostream& out, const LinkOptions& options,
                        const std::vector<BinPlan>& plans) {
    bool dry_run = options.dry_run;
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            // Stays null for an outcome that gets no line here, and for an unchanged command
            // without --verbose.
            const char* verb = nullptr;
            if (record.outcome == Outcome::linked) verb = dry_run ? "would link" : "linked";
            if (record.outcome == Outcome::changed) verb = dry_run ? "would change" : "changed";
            if (record.outcome == Outcome::unchanged && options.verbose) verb = "unchanged";
            if (verb != nullptr) {
                out << verb << " " << in_bin(record, record.command) << " (package "
                    << record.package << "): " << runs_as(record) << "\n";
            }
            // Stands outside the verb test, so a script removed beside an unchanged command is
            // reported even without --verbose.
            for (const std::string& script : record.removed) {
                out << (dry_run ? "would remove " : "removed ") << in_bin(record, script)
                    << ": PowerShell runs " << record.command << ".exe\n";
            }
            if (record.outcome == Outcome::pruned) {
                out << (dry_run ? "would prune " : "pruned ") << in_bin(record, record.command)
                    << ": " << record.reason << "\n";
            }
        }
    }
}

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

void print_link_json(std::ostream& out, const LinkOptions& options,
                     const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                     double seconds) {
    Json commands = Json::array();
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            // The inner braces of two elements, the first a string, make one JSON object. Absent
            // texts become null rather than "", and an interpreter is given with a space after it:
            // "node" is written as "node ".
            commands.push_back(
                {{"node_modules", record.node_modules},
                 {"package", text_or_null(record.package)},
                 {"command", record.has_command ? Json(record.command) : Json(nullptr)},
                 {"outcome", info_of(record.outcome).name},
                 {"reason", text_or_null(record.reason)},
                 {"target", text_or_null(record.target)},
                 {"interpreter",
                  record.has_interpreter ? Json(record.interpreter + " ") : Json(nullptr)},
                 {"warnings", record.warnings},
                 {"removed", record.removed}});
        }
    }
    Json counted = Json::object();
    // Keys are the outcome names, such as "conflict", while the closing text line uses the
    // counting word "conflicts".
    for (size_t index = 0; index < outcome_count; ++index) {
        counted[outcome_infos[index].name] = counts[index];
    }
    print_json(out, Json{{"node_modules", utf8_of_path(options.node_modules)},
                         {"dry_run", options.dry_run},
                         {"commands", commands},
                         {"counts", counted},
                         {"seconds", seconds},
                         {"exit_status", status}});
}

}  // namespace

void print_link(std::ostream& out, std::ostream& err, const LinkOptions& options,
                const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                double seconds) {
    print_link_problems(err, plans);
    // Returns here so that nothing follows the document on `out`.
    if (options.json) return print_link_json(out, options, plans, counts, status, seconds);
    print_link_results(out, options, plans);
    out << (options.dry_run ? "dry run, nothing written: " : "");
    // Each count leaves ", " behind it, which the time then follows: "failed 0, in 0.12 s".
    for (size_t index = 0; index < outcome_count; ++index) {
        out << outcome_infos[index].counted_as << " " << counts[index] << ", ";
    }
    char took[32];
    std::snprintf(took, sizeof took, "in %.2f s\n", seconds);
    out << took;
}
