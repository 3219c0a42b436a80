/*
 * Prints what a `pelx link` run did or, in a dry run, would do, from the finished plans; it reads
 * the records and changes none. print_link first sends refusals, failures and warnings to `err`,
 * then gives `out` either one JSON document or lines of text with a closing count. Both forms walk
 * the plans and their records in the order given, so the caller settles the order of the report.
 * The outcome counts arrive ready made and are read by the index that outcome_infos uses.
 */
#include "link_report.h"

#include <cstdio>
#include <string>

#include "json_output.h"
#include "lib/engine/file_access.h"
#include "lib/text/text_helpers.h"
#include "terminal_lines.h"

namespace {

// A file of the record's .bin, as the report names it.
std::string in_bin(const CommandRecord& record, const std::string& name) {
    return (record.node_modules == "." ? "" : record.node_modules + "/.bin/") + name;
}

// The interpreter comes first with a space before the target, so interpreter "node" and target
// "../tool/cli.js" give "node ../tool/cli.js". has_interpreter decides, not whether the text is
// empty.
std::string runs_as(const CommandRecord& record) {
    return record.has_interpreter ? record.interpreter + " " + record.target : record.target;
}

// Who a line of standard error is about: a command of a package, a package
// skipped whole, or a command being pruned, which no package gives.
std::string subject_of(const CommandRecord& record) {
    // The order of the tests matters: a record without a command has nothing to quote but its
    // package, so it is sorted out first. After that, an empty package marks a record made by
    // pruning, and this also words the line for a prune that failed.
    if (!record.has_command) return "package " + in_quotes(record.package);
    if (record.package.empty()) return "pruning command " + in_quotes(record.command);
    return "command " + in_quotes(record.command) + " of package " + in_quotes(record.package);
}

void print_link_problems(std::ostream& err, const std::vector<BinPlan>& plans) {
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            std::string subject = subject_of(record);
            // Warnings are printed whatever the outcome, so a command that was linked can still
            // have lines here; they come before the line that gives the record's reason.
            for (const std::string& warning : record.warnings) {
                print_line(err, "pelx link: warning: " + subject + ": " + warning);
            }
            switch (record.outcome) {
            case Outcome::refused:
            case Outcome::skipped:
                print_line(err, "pelx link: " + std::string(info_of(record.outcome).name) + " " +
                                    subject + ": " + record.reason);
                break;
            case Outcome::conflict:
                print_line(err,
                           "pelx link: conflict: " + subject + " is not linked: " + record.reason);
                break;
            case Outcome::failed:
                // A node_modules directory that could not be read is named
                // by its reason, and has no command or package.
                print_line(err,
                           "pelx link: " +
                               (record.has_command || !record.package.empty() ? subject + ": "
                                                                              : std::string()) +
                               record.reason);
                break;
            // Linked, changed, unchanged and pruned records are no problems; print_link_results
            // gives their lines on `out`.
            default:
                break;
            }
        }
    }
}

void print_link_results(std::ostream& out, const LinkOptions& options,
                        const std::vector<BinPlan>& plans) {
    bool dry_run = options.request.dry_run;
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            // A null verb means no line for the command itself. An unchanged command gets one only
            // with --verbose, and its word is the same in a dry run since nothing would be written
            // either way.
            const char* verb = nullptr;
            if (record.outcome == Outcome::linked) verb = dry_run ? "would link" : "linked";
            if (record.outcome == Outcome::changed) verb = dry_run ? "would change" : "changed";
            if (record.outcome == Outcome::unchanged && options.verbose) verb = "unchanged";
            if (verb != nullptr) {
                print_line(out, std::string(verb) + " " + in_bin(record, record.command) +
                                    " (package " + record.package + "): " + runs_as(record));
            }
            // Kept apart from the verb: a command already right can still have had its NAME.ps1
            // removed, and that is told even without --verbose.
            for (const std::string& script : record.removed) {
                print_line(out, (dry_run ? "would remove " : "removed ") + in_bin(record, script) +
                                    ": PowerShell runs " + record.command + ".exe");
            }
            // Pruned records have no package and no target, so they get a line of their own
            // instead of a verb above.
            if (record.outcome == Outcome::pruned) {
                print_line(out, (dry_run ? "would prune " : "pruned ") +
                                    in_bin(record, record.command) + ": " + record.reason);
            }
        }
    }
}

// An empty text becomes null, so a reader of the JSON tests for null and need not treat "" as a
// special case.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

void print_link_json(std::ostream& out, const LinkOptions& options,
                     const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                     double seconds) {
    Json commands = Json::array();
    for (const BinPlan& plan : plans) {
        // Every record goes in, with refused and unchanged ones too, whatever --verbose says; a
        // reader picks by "outcome". The command is null by has_command, not by being empty.
        for (const CommandRecord& record : plan.records) {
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
    // Each outcome gets a key even when its count is 0, so the set of keys does not vary between
    // runs. `counts` and outcome_infos must keep the same order, as one index reads both.
    for (size_t index = 0; index < outcome_count; ++index) {
        counted[outcome_infos[index].name] = counts[index];
    }
    print_json(out, Json{{"node_modules", utf8_of_path(options.request.node_modules)},
                         {"dry_run", options.request.dry_run},
                         {"commands", commands},
                         {"counts", counted},
                         {"seconds", seconds},
                         {"exit_status", status}});
}

}  // namespace

void print_link(std::ostream& out, std::ostream& err, const LinkOptions& options,
                const std::vector<BinPlan>& plans, const OutcomeCounts& counts, int status,
                double seconds) {
    // Problems go to `err` before the form is chosen, which leaves `out` with nothing but the
    // document when --json is given.
    print_link_problems(err, plans);
    if (options.json) return print_link_json(out, options, plans, counts, status, seconds);
    print_link_results(out, options, plans);
    std::string count = options.request.dry_run ? "dry run, nothing written: " : "";
    for (size_t index = 0; index < outcome_count; ++index) {
        // A null counted_as keeps an outcome out of the closing line, though the JSON counts still
        // hold it. Each other one adds its word, its number and ", ": a counted_as of "linked"
        // with 3, and 1.5 seconds, end as "linked 3, in 1.50 s".
        if (outcome_infos[index].counted_as == nullptr) continue;
        count += std::string(outcome_infos[index].counted_as) + " " +
                 std::to_string(counts[index]) + ", ";
    }
    char took[32];
    // The time follows the last ", " directly, so the count needs no trimming. snprintf cuts a
    // text that would not fit in `took` and still ends it with a null.
    std::snprintf(took, sizeof took, "in %.2f s", seconds);
    print_line(out, count + took);
}
