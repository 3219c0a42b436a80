#include "link_plan.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "common/ascii_fold.h"
#include "common/text_helpers.h"
#include "exit_status.h"
#include "file_access.h"
#include "format/names.h"
#include "linking/link_rules.h"
#include "metadata_check.h"
#include "utf8/utf8.h"

namespace fs = std::filesystem;

namespace {

// Bounds on what is read of a stranger's files.
constexpr size_t package_json_limit = 16 << 20;

struct Package {
    std::string name;  // its directory below node_modules: "tool" or "@scope/tool"
    fs::path path;
};

struct LinkRun {
    const LinkOptions& options;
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

// The package directories directly in `directory`, scoped ones included,
// sorted by name; a directory without a package.json file is no package.
bool packages_in(const fs::path& directory, std::vector<Package>* packages, std::string* why) {
    std::error_code error;
    std::vector<Package> found;
    // What the listing says is taken as it is; only a link is followed, so a
    // plain tree costs one look a package (under Wine each is a request to
    // its server).
    auto add = [&](const ListedEntry& entry, std::string name) {
        std::error_code ignored;
        if (entry.type != fs::file_type::directory &&
            (entry.type == fs::file_type::regular ||
             !fs::is_directory(target_status(entry.path, ignored)))) {
            return;
        }
        fs::path json = entry.path / "package.json";
        fs::file_status status = link_status(json, ignored);
        if (fs::is_symlink(status)) status = target_status(json, ignored);
        if (fs::is_regular_file(status)) found.push_back(Package{std::move(name), entry.path});
    };
    for (const ListedEntry& entry : directory_entries(directory, error)) {
        if (starts_with_dot(entry.path)) continue;  // .bin, and pnpm's .pnpm store
        std::string name = utf8_of_path(entry.path.filename());
        if (name[0] != '@') {
            add(entry, name);
            continue;
        }
        std::error_code scope_error;
        for (const ListedEntry& scoped : directory_entries(entry.path, scope_error)) {
            if (starts_with_dot(scoped.path)) continue;
            add(scoped, name + "/" + utf8_of_path(scoped.path.filename()));
        }
    }
    if (error) {
        *why = error.message();
        return false;
    }
    std::sort(found.begin(), found.end(),
              [](const Package& a, const Package& b) { return a.name < b.name; });
    *packages = std::move(found);
    return true;
}

// What a path below the package directory is once every link on the way is
// followed, and whether it still lies in the package.
struct Place {
    fs::file_status status;
    bool inside = true;
};

// `relative` is a normalised bin path, its parts joined by '/'. Links are
// looked for from the package directory down, so that the common case of
// none costs one look at each part.
Place place_in_package(const fs::path& package_path, const std::string& relative) {
    std::error_code error;
    Place place;
    bool through_link = false;
    fs::path walked = package_path;
    for (size_t start = 0; start <= relative.size();) {
        size_t end = std::min(relative.find('/', start), relative.size());
        walked /= part_of_utf8(relative.substr(start, end - start));
        start = end + 1;
        place.status = link_status(walked, error);
        if (!fs::exists(place.status)) return place;
        through_link = through_link || fs::is_symlink(place.status);
    }
    if (!through_link) return place;
    // A symbolic link or junction on the way may lead out of the package.
    place.status = target_status(walked, error);
    if (!fs::exists(place.status)) return place;
    fs::path root = resolved_path(package_path, error);
    fs::path resolved = error ? fs::path() : resolved_path(walked, error);
    place.inside = !error && is_inside(resolved, root);
    return place;
}

// Turns one BinEntry into a planned command or a record of why not.
void plan_command(BinPlan& plan, const Package& package, const BinEntry& entry,
                  CommandRecord record, std::map<std::string, std::string>* taken) {
    auto finish = [&](Outcome outcome, std::string reason) {
        record.outcome = outcome;
        record.reason = std::move(reason);
        plan.records.push_back(std::move(record));
    };
    if (!entry.refusal.empty()) return finish(Outcome::refused, entry.refusal);
    std::string problem = command_name_problem(entry.name);
    if (!problem.empty()) return finish(Outcome::refused, problem);
    std::string relative, why;
    if (!normalised_bin_path(entry.path, &relative, &why)) {
        return finish(Outcome::refused, why + ": " + in_quotes(entry.path));
    }
    record.target = with_backslashes(plan.target_base + package.name + "/" + relative);

    fs::path target = package.path / part_of_utf8(relative);
    Place place = place_in_package(package.path, relative);
    if (!fs::exists(place.status)) {
        return finish(Outcome::skipped, "its target " + record.target + " does not exist");
    }
    if (!fs::is_regular_file(place.status)) {
        return finish(Outcome::skipped, "its target " + record.target + " is not a file");
    }
    if (!place.inside) {
        return finish(Outcome::refused,
                      "its target " + record.target + " leads outside the package through a link");
    }
    std::string head;
    if (!read_head(target, first_line_limit, &head, &why)) {
        return finish(Outcome::skipped, "its target " + record.target + " " + why);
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
    std::string metadata;
    if (!checked_bin_metadata(spec, &metadata, &why)) {
        return finish(Outcome::refused, "its bin metadata cannot be written: " + why);
    }

    auto [holder, first_to_give] = taken->emplace(ascii_lowered(entry.name), record.package);
    if (!first_to_give) {
        return finish(Outcome::conflict, "package " + in_quotes(holder->second) + " gives " +
                                             in_quotes(entry.name) + " already");
    }
    record.metadata = std::move(metadata);
    plan.records.push_back(std::move(record));
}

// Plans every command of one package; gives false when the package was
// skipped whole, so its commands are unknown.
bool plan_package(BinPlan& plan, const Package& package,
                  std::map<std::string, std::string>* taken) {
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
    if (!read_head(package.path / "package.json", package_json_limit + 1, &json, &why)) {
        return skip_package("its package.json " + why);
    }
    if (json.size() > package_json_limit) {
        return skip_package("its package.json is larger than " +
                            std::to_string(package_json_limit) + " bytes");
    }
    PackageBins bins;
    if (!read_package_bins(json, &bins, &why)) return skip_package(why);

    std::vector<BinEntry> entries = bins.entries;
    if (!bins.bin_directory.empty()) {
        std::string relative;
        if (!normalised_bin_path(bins.bin_directory, &relative, &why)) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) + ": " +
                                why);
        }
        fs::path directory = package.path / part_of_utf8(relative);
        Place place = place_in_package(package.path, relative);
        if (!fs::is_directory(place.status)) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " is no directory");
        }
        if (!place.inside) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " leads outside the package through a link");
        }
        std::error_code error;
        for (const ListedEntry& file : directory_entries(directory, error)) {
            std::error_code ignored;
            if (file.type == fs::file_type::directory ||
                (file.type != fs::file_type::regular &&
                 fs::is_directory(target_status(file.path, ignored)))) {
                continue;
            }
            std::string name = utf8_of_path(file.path.filename());
            entries.push_back(BinEntry{name, relative + "/" + name, ""});
        }
        if (error) return skip_package("its directories.bin cannot be read: " + error.message());
    }
    // The first of two commands by one name is the first in sorted order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BinEntry& a, const BinEntry& b) { return a.name < b.name; });
    for (const BinEntry& entry : entries) {
        plan.given.insert(ascii_lowered(entry.name));
        CommandRecord record = base;
        record.command = entry.name;
        plan_command(plan, package, entry, std::move(record), taken);
    }
    return true;
}

void plan_node_modules(LinkRun& run, const fs::path& directory, const std::string& label,
                       BinPlan plan) {
    std::error_code error;
    fs::path resolved = resolved_path(directory, error);
    if (error) resolved = directory;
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
    std::map<std::string, std::string> taken;  // folded command name, package giving it
    for (const Package& package : packages) {
        if (!plan_package(plan, package, &taken)) plan.every_package_read = false;
    }
    run.plans.push_back(std::move(plan));
    if (!run.options.recursive) return;
    for (const Package& package : packages) {
        fs::path nested = package.path / "node_modules";
        if (fs::is_directory(target_status(nested, error))) {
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
    // Lexically: the shim sees the path its folder is reached by, not where
    // a link leads.
    auto normal = [](const fs::path& path) {
        fs::path whole = fs::absolute(path).lexically_normal();
        return whole.filename().empty() ? whole.parent_path() : whole;  // a trailing separator
    };
    fs::path folder = normal(prefix);
    if (folder.filename().empty()) {
        *why = "the folder " + utf8_of_path(prefix) +
               " is the root of a file system, and a shim there has no folder above its own to "
               "find its target from; use a folder below the root";
        return false;
    }
    fs::path below = normal(node_modules).lexically_relative(folder.parent_path());
    if (below.empty() || *below.begin() == "..") {
        *why = utf8_of_path(node_modules) + " is not below the folder above " +
               utf8_of_path(prefix) + ", where a shim there finds its target from";
        return false;
    }
    *base = utf8_of_path(below) + "/";  // the plan turns every separator into a backslash
    return true;
}

std::vector<BinPlan> plan_link(const LinkOptions& options) {
    LinkRun run{options, {}, {}};
    BinPlan top;
    top.bin = options.node_modules / ".bin";
    if (!options.global_prefix.empty()) {
        top.bin = options.global_prefix;
        top.target_base = options.global_target_base;
    }
    plan_node_modules(run, options.node_modules, ".", std::move(top));
    return std::move(run.plans);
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

int link_exit_status(const OutcomeCounts& counts, bool strict) {
    bool not_linked = false;
    for (size_t index = 0; index < outcome_count; ++index) {
        if (counts[index] == 0) continue;
        if (outcome_infos[index].effect == OutcomeEffect::failed) return exit_usage;
        if (outcome_infos[index].effect == OutcomeEffect::not_linked) not_linked = true;
    }
    return strict && not_linked ? exit_rejected : exit_done;
}
