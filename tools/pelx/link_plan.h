#pragma once

// `pelx link` in three steps: the plan reads a node_modules tree and gives a
// record for every command (what its bin metadata is, or why it is refused),
// writing nothing; the writes (link_writes.h) bring each .bin in line with
// its plan; the report (display.h) prints the records. docs/linking.md gives
// the rules.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

struct LinkOptions {
    std::filesystem::path node_modules = "node_modules";
    bool recursive = false;            // every nested node_modules gets its own .bin too
    bool dry_run = false;              // write nothing, say what would be done
    bool json = false;                 // one JSON document on standard output
    bool copy = false;                 // a copy of the image per command, not hard links
    bool prune = false;                // remove the shims of commands no package gives
    bool replace_foreign = false;      // replace a NAME.exe that is no shim, too
    bool verbose = false;              // a line for each command already right, too
    std::filesystem::path shim;        // the image to use; empty: the one pelx carries
    std::string architecture = "x64";  // of the carried image: "x64" or "arm64"
};

enum class Outcome { linked, changed, unchanged, refused, skipped, conflict, pruned, failed };
constexpr const char* outcome_names[] = {"linked",  "changed",  "unchanged", "refused",
                                         "skipped", "conflict", "pruned",    "failed"};
constexpr size_t outcome_count = sizeof outcome_names / sizeof outcome_names[0];

// One line of the result: a command of a package, a package skipped whole
// (no command), or a pruned shim (no package).
struct CommandRecord {
    std::string node_modules;  // the node_modules directory, relative to the one given; "."
    std::string package;       // the package's directory, relative to the one given
    std::string command;
    bool has_command = true;  // false for a package skipped whole or a directory unread
    Outcome outcome = Outcome::linked;
    std::string reason;
    std::string target;  // as the bin metadata holds it
    bool has_interpreter = false;
    std::string interpreter;
    std::vector<std::string> warnings;
    // For a command that passed every rule: its bin metadata, to be written
    // as NAME.pelx beside NAME.exe (where the shim accepts it: that is
    // checked only for a file to be written, as the check costs a run of
    // the shim). Empty for every other record.
    std::string metadata;
};

// One node_modules directory: its records in the order of the report, and
// what its .bin is to hold.
struct BinPlan {
    std::filesystem::path bin;  // DIR/.bin
    std::string node_modules;   // as the records name it
    bool read = true;           // false: DIR could not be read, nothing is written
    // Pruning may remove only what no package gives; a package that could
    // not be read may give any command.
    bool every_package_read = true;
    std::set<std::string> given;  // every command given, by name_key
    std::vector<CommandRecord> records;
};

// The plan of every node_modules directory the run visits, in order; reads
// the tree and writes nothing.
std::vector<BinPlan> plan_link(const LinkOptions& options);
