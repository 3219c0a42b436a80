#pragma once

// A link in three steps: the plan reads a node_modules tree and gives a
// record for every command (what its bin metadata is, or why it is refused);
// the writes (link_writes.h) bring each .bin in line with its plan, each
// command as soon as it is planned; the caller reports the records (pelx's
// link_report.h, the library's callback). docs/linking.md gives the rules.

#include <array>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "lib/format/metadata_writer.h"
#include "lib/linking/link_rules.h"

// What the engine is asked to link: the directory, where the shims go, what
// it may write, and the image every NAME.exe is to hold. How a caller
// reports the run (pelx's --json and --verbose) and what it makes of the
// verdict (--strict) are the caller's own.
struct LinkRequest {
    std::filesystem::path node_modules;
    bool recursive = false;        // every nested node_modules gets its own .bin too
    bool dry_run = false;          // write nothing, say what would be done
    bool copy = false;             // a copy of the image per command, not hard links
    bool prune = false;            // remove the shims of commands no package gives
    bool replace_foreign = false;  // replace a NAME.exe that is no shim, too
    bool keep_ps1 = false;         // leave every NAME.ps1 of another package manager
    // The folder of a package manager's global commands, which get their
    // shims there, beside the package manager's own; empty for a tree
    // linked into its .bin. With it, the path from the folder above it
    // (where its shims look) to node_modules, '/'-separated, ending in '/'.
    std::filesystem::path global_prefix;
    std::string global_target_base;
    std::string image;  // the shim image every NAME.exe is to hold (find_shim_image)
};

// What a run comes to, for its caller to map to its own status: every
// write or removal done (`done`), done with a command left unlinked
// (`not_linked`: refused, skipped or in conflict), or a write or removal
// that failed (`write_failed`). Each outcome below makes one of them; a
// run's verdict is the gravest its records make, in this order.
enum class LinkVerdict { done, not_linked, write_failed };

// The outcomes of a record, one list: each outcome's name (in the report and
// the JSON document), its word in the closing count (nullptr: none, as no
// link gives it; `absent` is a removal's, of a name not there), and the
// verdict it makes.
#define PEL_LINK_OUTCOMES(OUTCOME)             \
    OUTCOME(linked, "linked", done)            \
    OUTCOME(changed, "changed", done)          \
    OUTCOME(unchanged, "unchanged", done)      \
    OUTCOME(refused, "refused", not_linked)    \
    OUTCOME(skipped, "skipped", not_linked)    \
    OUTCOME(conflict, "conflicts", not_linked) \
    OUTCOME(pruned, "pruned", done)            \
    OUTCOME(failed, "failed", write_failed)    \
    OUTCOME(absent, nullptr, done)

#define PEL_LINK_OUTCOME_ENUM(name, counted_as, verdict) name,
enum class Outcome { PEL_LINK_OUTCOMES(PEL_LINK_OUTCOME_ENUM) };
#undef PEL_LINK_OUTCOME_ENUM

struct OutcomeInfo {
    const char* name;
    const char* counted_as;
    LinkVerdict verdict;
};

#define PEL_LINK_OUTCOME_INFO(name, counted_as, verdict) {#name, counted_as, LinkVerdict::verdict},
constexpr OutcomeInfo outcome_infos[] = {PEL_LINK_OUTCOMES(PEL_LINK_OUTCOME_INFO)};
#undef PEL_LINK_OUTCOME_INFO
constexpr size_t outcome_count = std::size(outcome_infos);

constexpr const OutcomeInfo& info_of(Outcome outcome) {
    return outcome_infos[static_cast<size_t>(outcome)];
}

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
    // The files of .bin removed for this command (with --dry-run, to be
    // removed): the NAME.ps1 another package manager wrote for it.
    std::vector<std::string> removed;
    // For a command that passed every rule: its bin metadata, to be written
    // as NAME.pelx beside NAME.exe (where the shim accepts it: that is
    // checked only for a file to be written, as the check costs a run of
    // the shim). Empty for every other record.
    std::string metadata;
};

// One node_modules directory: its records in the order of the report, and
// what its .bin is to hold.
struct BinPlan {
    std::filesystem::path bin;  // DIR/.bin, or the global prefix
    std::string node_modules;   // as the records name it
    bool read = true;           // false: DIR could not be read, nothing is written
    // Pruning may remove only what no package gives; a package that could
    // not be read may give any command.
    bool every_package_read = true;
    // Every command given, its ASCII letters in lower case, as names are
    // claimed: on every system, since the tree is for Windows.
    std::set<std::string> given;
    std::vector<CommandRecord> records;
    // What every target begins with: the path from the folder above `bin`
    // (where the shim looks) to DIR; "" for DIR/.bin, "FOLDER/node_modules/"
    // for the prefix FOLDER.
    std::string target_base;
};

// What every target of a shim in the folder of global commands `prefix`
// begins with to reach `node_modules`: its path from the folder above
// `prefix`, where the shim looks, so that the two may move together. Gives
// false with the reason where node_modules is not below that folder, or
// `prefix` is the root of a file system, with no folder above it.
bool global_target_base(const std::filesystem::path& prefix,
                        const std::filesystem::path& node_modules, std::string* base,
                        std::string* why);

// The plan of every node_modules directory the run visits, in order, each
// .bin written as its plan is made (write_bin): a command as soon as its
// name is claimed, while the packages after it are read.
std::vector<BinPlan> plan_link(const LinkRequest& request);

// A package as its package manager holds it after an install: its directory
// below node_modules ("tool" or "@scope/tool") and the bins its package.json
// gives, as read_package_bins reads them.
struct GivenPackage {
    std::string name;
    PackageBins bins;
};

// The plan of the node_modules of `request` for the packages given, as
// plan_link would make it had it read their package.json files, and its
// .bin written as plan_link writes one; reads only what is below the
// packages' directories (their targets' first lines, directories.bin), no
// listing of node_modules. Not recursive.
BinPlan plan_given_packages(const LinkRequest& request, const std::vector<GivenPackage>& given);

// The plan of one command `name` placed in `bin` with the bin metadata of
// `spec`, held to the rules of a command name and of what the shim can use.
BinPlan plan_one_command(const std::filesystem::path& bin, const std::string& name,
                         const MetadataSpec& spec);

// How many records of the run have each outcome, in the order of the list.
using OutcomeCounts = std::array<size_t, outcome_count>;
OutcomeCounts outcome_counts(const std::vector<BinPlan>& plans);

// The run's verdict: the gravest of its records'.
LinkVerdict link_verdict(const OutcomeCounts& counts);
