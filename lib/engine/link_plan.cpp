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
#include "lib/linking/link_rules.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/common/ascii_fold.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure.h"

namespace fs = std::filesystem;

namespace {

// Bounds on what is read of a stranger's files.
constexpr size_t package_json_limit = 16 << 20;
// How many threads read and plan the packages of one node_modules at most.
// Under Wine more than four wait on each other in the client's own locks:
// a re-link of 3,000 commands took about 1.1 s with four, 1.4 s with eight
// and 1.9 s with 32, the first link no longer with four than with eight.
constexpr size_t planning_threads = 4;

struct Package {
    std::string name;  // its directory below node_modules: "tool" or "@scope/tool"
    fs::path path;
    // The bins of its package.json as the caller holds them; nullptr: read
    // from the package.json in `path`.
    const PackageBins* bins = nullptr;
};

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

bool is_inside(const fs::path& path, const fs::path& directory) {
    auto [in_directory, in_path] =
        std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return in_directory == directory.end() && in_path != path.end();
}

bool starts_with_dot(const fs::path& path) {
    std::string name = utf8_of_path(path.filename());
    return !name.empty() && name[0] == '.';
}

// Whether something is at a path of that type.
bool is_there(fs::file_type type) {
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// The package directories directly in `directory`, scoped ones included,
// sorted by name; a directory without a package.json file is no package.
bool packages_in(const fs::path& directory, std::vector<Package>* packages, std::string* why) {
    std::vector<Package> found;
    // What the listing says is taken as it is; only a link is followed, so a
    // plain tree costs one look a package (under Wine each is a request to
    // its server).
    auto add = [&](const ListedEntry& entry, std::string name) {
        std::string ignored;
        if (entry.type != fs::file_type::directory &&
            (entry.type == fs::file_type::regular ||
             target_type(entry.path, &ignored) != fs::file_type::directory)) {
            return;
        }
        fs::path json = entry.path / "package.json";
        fs::file_type type = link_type(json, &ignored);
        if (type == fs::file_type::symlink) type = target_type(json, &ignored);
        if (type == fs::file_type::regular) found.push_back(Package{std::move(name), entry.path});
    };
    std::vector<ListedEntry> entries;
    if (!directory_entries(directory, &entries, why)) return false;
    for (const ListedEntry& entry : entries) {
        if (starts_with_dot(entry.path)) continue;  // .bin, and pnpm's .pnpm store
        std::string name = utf8_of_path(entry.path.filename());
        if (name[0] != '@') {
            add(entry, name);
            continue;
        }
        std::vector<ListedEntry> scope;
        std::string ignored;  // an unreadable scope gives no package
        directory_entries(entry.path, &scope, &ignored);
        for (const ListedEntry& scoped : scope) {
            if (starts_with_dot(scoped.path)) continue;
            add(scoped, name + "/" + utf8_of_path(scoped.path.filename()));
        }
    }
    std::sort(found.begin(), found.end(),
              [](const Package& a, const Package& b) { return a.name < b.name; });
    *packages = std::move(found);
    return true;
}

// What a path below the package directory is once every link on the way is
// followed, and whether it still lies in the package.
struct Place {
    fs::file_type type;
    bool inside = true;
};

// `relative` is a normalised bin path, its parts joined by '/'. Links are
// looked for from the package directory down, so that the common case of
// none costs one look at each part.
Place place_in_package(const fs::path& package_path, const std::string& relative) {
    std::string why;  // what cannot be looked at is taken as not there
    Place place;
    bool through_link = false;
    fs::path walked = package_path;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = std::min(relative.find('/', start), relative.size());
        walked /= part_of_utf8(relative.substr(start, end - start));
        start = end + 1;
        place.type = link_type(walked, &why);
        if (!is_there(place.type)) return place;
        through_link = through_link || place.type == fs::file_type::symlink;
    }
    if (!through_link) return place;
    // A symbolic link or junction on the way may lead out of the package.
    place.type = target_type(walked, &why);
    if (!is_there(place.type)) return place;
    fs::path root, resolved;
    place.inside = resolved_path(package_path, &root, &why) &&
                   resolved_path(walked, &resolved, &why) && is_inside(resolved, root);
    return place;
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
    std::string json, why;
    PackageBins read_bins;
    if (package.bins == nullptr) {
        if (!read_head(package.path / "package.json", package_json_limit + 1, &json, &why)) {
            return skip_package("its package.json " + why);
        }
        if (json.size() > package_json_limit) {
            return skip_package("its package.json is larger than " +
                                std::to_string(package_json_limit) + " bytes");
        }
        if (!read_package_bins(json, &read_bins, &why)) return skip_package(why);
    }
    const PackageBins& bins = package.bins == nullptr ? read_bins : *package.bins;

    std::vector<BinEntry> entries = bins.entries;
    if (!bins.bin_directory.empty()) {
        std::string relative;
        if (!normalised_bin_path(bins.bin_directory, &relative, &why)) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) + ": " +
                                why);
        }
        fs::path directory = package.path / part_of_utf8(relative);
        Place place = place_in_package(package.path, relative);
        if (place.type != fs::file_type::directory) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " is no directory");
        }
        if (!place.inside) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " leads outside the package through a link");
        }
        std::vector<ListedEntry> files;
        std::string why;
        if (!directory_entries(directory, &files, &why)) {
            return skip_package("its directories.bin cannot be read: " + why);
        }
        for (const ListedEntry& file : files) {
            std::string ignored;
            if (file.type == fs::file_type::directory ||
                (file.type != fs::file_type::regular &&
                 target_type(file.path, &ignored) == fs::file_type::directory)) {
                continue;
            }
            BinEntry entry;
            entry.name = utf8_of_path(file.path.filename());
            entry.path = relative + "/" + entry.name;
            entries.push_back(std::move(entry));
        }
    }
    // The first of two commands by one name is the first in sorted order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BinEntry& a, const BinEntry& b) { return a.name < b.name; });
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

// A package's name as a directory below node_modules, as packages_in finds
// one: a part, or a scope (@SCOPE) and a part; no part that leads elsewhere
// or that the listing passes over.
bool is_package_directory_name(const std::string& name) {
    auto is_part = [](std::string_view part) {
        return !part.empty() && part[0] != '.' && part.find_first_of("/\\:") == part.npos;
    };
    size_t slash = name.find('/');
    if (slash == std::string::npos) return is_part(name) && name[0] != '@';
    std::string_view scope(name.data(), slash),
        rest(name.data() + slash + 1, name.size() - slash - 1);
    return scope.size() > 1 && scope[0] == '@' && is_part(scope) && is_part(rest);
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
