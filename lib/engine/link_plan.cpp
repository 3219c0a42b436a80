#include "lib/engine/link_plan.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "lib/engine/file_access.h"
#include "lib/engine/link_writes.h"
#include "lib/engine/metadata_check.h"
#include "lib/engine/on_threads.h"
#include "lib/engine/package_read.h"
#include "lib/linking/link_rules.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/common/ascii_fold.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure.h"

namespace fs = std::filesystem;

namespace {

// How many threads read and plan the packages of one node_modules at most.
// Under Wine more than four wait on each other in the client's own locks:
// a re-link of 3,000 commands took about 1.1 s with four, 1.4 s with eight
// and 1.9 s with 32, the first link no longer with four than with eight.
constexpr size_t planning_threads = 4;

struct LinkRun {
    const LinkRequest& request;
    std::vector<BinPlan> plans;
    std::set<fs::path> visited;  // node_modules directories, resolved
};

std::string with_backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string joined(const std::string& node_modules, const std::string& below) {
    return node_modules == "." ? below : node_modules + "/" + below;
}

// The bin metadata of a command that passed the rules of its name and its
// target, or why it cannot be written.
bool metadata_of_command(const MetadataSpec& spec, std::string* metadata, std::string* why) {
    if (checked_bin_metadata(spec, metadata, why)) return true;
    *why = "its bin metadata cannot be written: " + *why;
    return false;
}

// Turns one BinEntry into a planned command or a record of why not; whether
// another package has its name already is claim_name's.
void plan_command(BinPlan& plan, const Package& package, const BinEntry& entry,
                  CommandRecord record) {
    auto finish = [&](Outcome outcome, std::string reason) {
        record.outcome = outcome;
        record.reason = std::move(reason);
        plan.records.push_back(std::move(record));
    };
    if (!entry.linkable) return finish(Outcome::refused, entry.why);
    std::string relative, why;
    if (!usable_command_name(entry.name, &why)) return finish(Outcome::refused, why);
    if (!normalised_bin_path(entry.path, &relative, &why)) {
        return finish(Outcome::refused, why + ": " + in_quotes(entry.path));
    }
    record.target = with_backslashes(plan.target_base + package.name + "/" + relative);

    fs::path target = package.path / part_of_utf8(relative);
    std::string head;
    // A regular file with no link on the way is inside the package: what the
    // look at each part below would find, in one request.
    if (!read_plain_head(package.path, relative, first_line_limit, &head)) {
        Place place = place_in_package(package.path, relative);
        if (!is_there(place.type)) {
            return finish(Outcome::skipped, "its target " + record.target + " does not exist");
        }
        if (place.type != fs::file_type::regular) {
            return finish(Outcome::skipped, "its target " + record.target + " is not a file");
        }
        if (!place.inside) {
            return finish(Outcome::refused, "its target " + record.target +
                                                " leads outside the package through a link");
        }
        if (!read_head(target, first_line_limit, &head, &why)) {
            return finish(Outcome::skipped, "its target " + record.target + " " + why);
        }
    }
    RunRule rule = run_rule_of(utf8_of_path(target.filename()), head);
    if (!rule.known) return finish(Outcome::skipped, record.target + ": " + rule.why);
    record.warnings = rule.warnings;
    MetadataSpec& spec = rule.metadata;
    record.has_interpreter = spec.has_interpreter;
    record.interpreter = utf8_of(spec.interpreter);

    if (!utf16_of_utf8(record.target, &spec.target)) {
        return finish(Outcome::refused, "its target path is not UTF-8");
    }
    if (!metadata_of_command(spec, &record.metadata, &why)) return finish(Outcome::refused, why);
    plan.records.push_back(std::move(record));
}

// A planned command whose name (or the same without case) a package before
// it in sorted order gives already is a conflict, and is not written.
void claim_name(CommandRecord& record, std::map<std::string, std::string>* taken) {
    if (record.metadata.empty()) return;
    auto [holder, first_to_give] = taken->emplace(ascii_lowered(record.command), record.package);
    if (first_to_give) return;
    record.outcome = Outcome::conflict;
    record.reason =
        "package " + in_quotes(holder->second) + " gives " + in_quotes(record.command) + " already";
    record.metadata.clear();
}

// Plans every command of one package; gives false when the package was
// skipped whole, so its commands are unknown.
bool plan_package(BinPlan& plan, const Package& package) {
    CommandRecord base;
    base.node_modules = plan.node_modules;
    base.package = joined(plan.node_modules, package.name);
    auto skip_package = [&](std::string reason) {
        base.has_command = false;
        base.outcome = Outcome::skipped;
        base.reason = std::move(reason);
        plan.records.push_back(base);
        return false;
    };
    std::vector<BinEntry> entries;
    std::string why;
    if (!package_commands(package, &entries, &why)) return skip_package(why);
    for (const BinEntry& entry : entries) {
        plan.given.insert(ascii_lowered(entry.name));
        CommandRecord record = base;
        record.command = entry.name;
        plan_command(plan, package, entry, std::move(record));
    }
    return true;
}

// Plans the packages of one node_modules, `packages` sorted by name: each is
// read and planned on its own, several at once; the names are claimed in
// sorted order as the packages before are planned, and each record claimed
// goes to `settle`, the writes of its .bin, on the same threads meanwhile:
// while the writes wait for the file system, the next packages are read.
void plan_packages(BinPlan& plan, const std::vector<Package>& packages, size_t threads,
                   const SettleRecord& settle) {
    std::vector<BinPlan> parts(packages.size());
    std::vector<char> read(packages.size()), planned(packages.size());
    std::map<std::string, std::string> taken;  // folded command name, package giving it
    // Under `lock`: the next package to plan, how many are being planned,
    // how far the names are claimed, and the records claimed but not settled.
    std::mutex lock;
    std::condition_variable changed;
    size_t next = 0, planning = 0, claimed = 0;
    std::deque<CommandRecord*> claimed_records;
    run_on_threads(packages.empty() ? 1 : threads, [&] {
        LinkSource source;
        std::unique_lock<std::mutex> held(lock);
        while (claimed < packages.size() || !claimed_records.empty()) {
            // A record claimed is settled first, but one thread always plans on.
            if (next < packages.size() && planning < planning_threads &&
                (claimed_records.empty() || planning == 0)) {
                size_t at = next++;
                ++planning;
                held.unlock();
                parts[at].node_modules = plan.node_modules;
                parts[at].target_base = plan.target_base;
                read[at] = plan_package(parts[at], packages[at]);
                held.lock();
                --planning;
                planned[at] = true;
                for (; claimed < packages.size() && planned[claimed]; ++claimed) {
                    for (CommandRecord& record : parts[claimed].records) {
                        claim_name(record, &taken);
                        if (!record.metadata.empty()) claimed_records.push_back(&record);
                    }
                }
                changed.notify_all();
            } else if (!claimed_records.empty()) {
                CommandRecord* record = claimed_records.front();
                claimed_records.pop_front();
                held.unlock();
                settle(*record, &source);
                held.lock();
            } else {
                changed.wait(held);
            }
        }
    });
    for (size_t at = 0; at < packages.size(); ++at) {
        if (!read[at]) plan.every_package_read = false;
        plan.given.merge(parts[at].given);
        for (CommandRecord& record : parts[at].records) plan.records.push_back(std::move(record));
    }
}

// Plans the packages of `plan`'s node_modules and writes its .bin meanwhile.
void plan_and_write(const LinkRequest& request, BinPlan& plan,
                    const std::vector<Package>& packages) {
    write_bin(request, plan, [&](size_t threads, const SettleRecord& settle) {
        plan_packages(plan, packages, std::max(threads, planning_threads), settle);
    });
}

void plan_node_modules(LinkRun& run, const fs::path& directory, const std::string& label,
                       BinPlan plan) {
    fs::path resolved;
    std::string ignored;
    if (!resolved_path(directory, &resolved, &ignored)) resolved = directory;
    // pnpm links packages into place, and links may form a cycle: each
    // node_modules directory is visited once, by its resolved path (by its
    // own path where it cannot be resolved).
    if (!run.visited.insert(resolved).second) return;

    plan.node_modules = label;
    std::vector<Package> packages;
    std::string why;
    if (!packages_in(directory, &packages, &why)) {
        CommandRecord record;
        record.node_modules = label;
        record.has_command = false;
        record.outcome = Outcome::failed;
        record.reason = "cannot read " + utf8_of_path(directory) + ": " + why;
        plan.read = false;
        plan.records.push_back(std::move(record));
        run.plans.push_back(std::move(plan));
        return;
    }
    plan_and_write(run.request, plan, packages);
    run.plans.push_back(std::move(plan));
    if (!run.request.recursive) return;
    for (const Package& package : packages) {
        fs::path nested = package.path / "node_modules";
        if (target_type(nested, &ignored) == fs::file_type::directory) {
            BinPlan nested_plan;
            nested_plan.bin = nested / ".bin";
            plan_node_modules(run, nested, joined(label, package.name) + "/node_modules",
                              std::move(nested_plan));
        }
    }
}

}  // namespace

bool global_target_base(const fs::path& prefix, const fs::path& node_modules, std::string* base,
                        std::string* why) {
    fs::path folder = folder_as_reached(prefix);
    if (folder.filename().empty()) {
        *why = "the folder " + utf8_of_path(prefix) +
               " is the root of a file system, and a shim there has no folder above its own to "
               "find its target from; use a folder below the root";
        return false;
    }
    fs::path below = folder_as_reached(node_modules).lexically_relative(folder.parent_path());
    if (below.empty() || *below.begin() == "..") {
        *why = utf8_of_path(node_modules) + " is not below the folder above " +
               utf8_of_path(prefix) + ", where a shim there finds its target from";
        return false;
    }
    *base = utf8_of_path(below) + "/";  // the plan turns every separator into a backslash
    return true;
}

namespace {

// The plan of the node_modules given, before its packages: where its shims go.
BinPlan top_plan(const LinkRequest& request) {
    BinPlan top;
    top.node_modules = ".";
    top.bin = request.node_modules / ".bin";
    if (!request.global_prefix.empty()) {
        top.bin = request.global_prefix;
        top.target_base = request.global_target_base;
    }
    return top;
}

}  // namespace

std::vector<BinPlan> plan_link(const LinkRequest& request) {
    LinkRun run{request, {}, {}};
    plan_node_modules(run, request.node_modules, ".", top_plan(request));
    return std::move(run.plans);
}

BinPlan plan_given_packages(const LinkRequest& request, const std::vector<GivenPackage>& given) {
    BinPlan plan = top_plan(request);
    std::vector<Package> packages;
    for (const GivenPackage& package : given) {
        if (!is_package_directory_name(package.name)) {
            CommandRecord record;
            record.node_modules = plan.node_modules;
            record.package = package.name;
            record.has_command = false;
            record.outcome = Outcome::skipped;
            record.reason = "its name is no directory of node_modules (NAME or @SCOPE/NAME)";
            plan.every_package_read = false;
            plan.records.push_back(std::move(record));
            continue;
        }
        packages.push_back(Package{package.name, request.node_modules / part_of_utf8(package.name),
                                   &package.bins});
    }
    std::stable_sort(packages.begin(), packages.end(),
                     [](const Package& a, const Package& b) { return a.name < b.name; });
    plan_and_write(request, plan, packages);
    return plan;
}

BinPlan plan_one_command(const fs::path& bin, const std::string& name, const MetadataSpec& spec) {
    BinPlan plan;
    plan.node_modules = ".";
    plan.bin = bin;
    plan.given.insert(ascii_lowered(name));
    CommandRecord record;
    record.node_modules = plan.node_modules;
    record.command = name;
    record.target = utf8_of(spec.target);
    record.has_interpreter = spec.has_interpreter;
    record.interpreter = utf8_of(spec.interpreter);
    std::string why;
    if (!usable_command_name(name, &why) || !metadata_of_command(spec, &record.metadata, &why)) {
        record.outcome = Outcome::refused;
        record.reason = why;
    }
    plan.records.push_back(std::move(record));
    return plan;
}

OutcomeCounts outcome_counts(const std::vector<BinPlan>& plans) {
    OutcomeCounts counts{};
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            ++counts[static_cast<size_t>(record.outcome)];
        }
    }
    return counts;
}

LinkVerdict link_verdict(const OutcomeCounts& counts) {
    LinkVerdict verdict = LinkVerdict::done;
    for (size_t index = 0; index < outcome_count; ++index) {
        if (counts[index] > 0) verdict = std::max(verdict, outcome_infos[index].verdict);
    }
    return verdict;
}
