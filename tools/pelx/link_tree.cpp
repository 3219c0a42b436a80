/*
 * Links the commands of the packages in a node_modules tree: for each it puts NAME.exe, the shim
 * image, and NAME.pelx, its metadata, into .bin. run_link picks the image and hands one LinkRun
 * through the whole recursion, which gathers the records, the visited directories and the failure
 * flag. For each directory, link_node_modules plans every package first, then writes, then prunes,
 * and only then goes into nested trees. Planning must come first because it settles which package
 * holds a name and which names pruning must keep. The records are printed at the end, once the
 * status is known.
 */
#include "link_tree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <system_error>
#include <vector>

#include "commands.h"
#include "format/metadata_writer.h"
#include "format/names.h"
#include "link_files.h"
#include "linking/link_rules.h"
#include "shim_image.h"
#include "shim_run.h"
#include "utf8/utf8.h"

namespace fs = std::filesystem;

namespace {

// Bounds on what is read of a stranger's files.
constexpr size_t package_json_limit = 16 << 20;
// 16 << 20 is 16,777,216 bytes. Readers ask for one byte more than a limit, so a file of exactly
// that size passes and a longer one shows itself by the extra byte.
constexpr size_t shim_image_limit = 16 << 20;

// The values index outcome_names and the counts in run_link, so a new outcome must take the same
// position in both lists.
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
};

// A candidate found by packages_in. Its name is also the first part of each target, so it keeps
// '/' between scope and package until with_backslashes turns it.
struct Package {
    std::string name;  // its directory below node_modules: "tool" or "@scope/tool"
    fs::path path;
};

// A command that passed every rule, waiting to be written.
struct Planned {
    // An index into LinkRun::records, not a pointer, because the vector moves its elements as
    // later records are added.
    size_t record;
    std::string name;
    std::string metadata;
};

// The state shared by every directory of one run. It holds the options by reference, so they must
// outlive it.
struct LinkRun {
    const LinkOptions& options;
    std::string image;
    std::vector<CommandRecord> records;
    std::set<fs::path> visited;  // node_modules directories, resolved
    // Set for a directory that cannot be read and for a failed write or removal; it outranks every
    // other outcome in the exit status.
    bool failed = false;
};

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Only A to Z change; the bytes of other UTF-8 letters stay as they are. "Tool" and "tool" thus
// claim one name, as their files would on a Windows file system that ignores case.
std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// "@scope/tool/bin/x.js" becomes "@scope\tool\bin\x.js".
std::string with_backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string joined(const std::string& node_modules, const std::string& below) {
    return node_modules == "." ? below : node_modules + "/" + below;
}

// Compares whole path components, so /m/tool-extra is not inside /m/tool, as a comparison of text
// would have it. The directory itself does not count as inside. Both paths must be resolved
// beforehand, since no link is followed here.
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
    // Takes a directory only if it has a regular package.json. target_status is used for both
    // looks, so a package that is a link into a store is found too.
    auto add = [&](const fs::path& path, std::string name) {
        std::error_code ignored;
        if (fs::is_directory(target_status(path, ignored)) &&
            fs::is_regular_file(target_status(path / "package.json", ignored))) {
            found.push_back(Package{std::move(name), path});
        }
    };
    for (const fs::path& path : directory_entries(directory, error)) {
        if (starts_with_dot(path)) continue;  // .bin, and pnpm's .pnpm store
        std::string name = utf8_of_path(path.filename());
        // A name beginning with '@' is a scope: it is no package itself, and its children are
        // added as "@scope/child".
        if (name[0] != '@') {
            add(path, name);
            continue;
        }
        std::error_code scope_error;
        for (const fs::path& scoped : directory_entries(path, scope_error)) {
            if (starts_with_dot(scoped)) continue;
            add(scoped, name + "/" + utf8_of_path(scoped.filename()));
        }
    }
    if (error) {
        *why = error.message();
        // Leaves *packages untouched: what was found before the error is dropped, and the caller
        // records the directory as failed.
        return false;
    }
    // This order settles conflicts, since the first package to claim a command keeps it. It
    // compares bytes, so "@scope/tool" comes before "tool", and it makes the result independent of
    // the order in which the file system lists entries.
    std::sort(found.begin(), found.end(),
              [](const Package& a, const Package& b) { return a.name < b.name; });
    *packages = std::move(found);
    return true;
}

// What a path below the package directory is once every link on the way is
// followed, and whether it still lies in the package.
struct Place {
    // Callers test this before `inside`, which keeps its default of true when the path does not
    // exist.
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
    // For "bin/x.js", of 8 bytes, the first pass takes bytes 0 to 3, "bin", and starts again at 4;
    // the second takes "x.js" and sets start to 9, which ends the loop. The min turns a search
    // that finds no '/' into the end of the string.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = std::min(relative.find('/', start), relative.size());
        walked /= part_of_utf8(relative.substr(start, end - start));
        start = end + 1;
        place.status = link_status(walked, error);
        // A missing part ends the walk early, as nothing can lie below it.
        if (!fs::exists(place.status)) return place;
        through_link = through_link || fs::is_symlink(place.status);
    }
    // Without a link the path cannot have left the package, as `relative` is normalised, so the
    // cost of resolving is spared. The package directory itself is not among the parts looked at,
    // so a package that is a link does not count here.
    if (!through_link) return place;
    // A symbolic link or junction on the way may lead out of the package.
    place.status = target_status(walked, error);
    if (!fs::exists(place.status)) return place;
    // Both sides are resolved, so that a package which is itself a link is compared at its real
    // location. If either cannot be resolved, the target counts as outside.
    fs::path root = resolved_path(package_path, error);
    fs::path resolved = error ? fs::path() : resolved_path(walked, error);
    place.inside = !error && is_inside(resolved, root);
    return place;
}

// Turns one BinEntry into a planned command or a record of why not.
void plan_command(LinkRun& run, const Package& package, const BinEntry& entry, CommandRecord record,
                  std::map<std::string, std::string>* taken, std::vector<Planned>* planned) {
    // Moves the record away, so it may be called once, and nothing may use `record` afterwards;
    // each call is therefore a return.
    auto finish = [&](Outcome outcome, std::string reason) {
        record.outcome = outcome;
        record.reason = std::move(reason);
        run.records.push_back(std::move(record));
    };
    // The checks on the entry's own text come first, before anything on disk is looked at.
    if (!entry.refusal.empty()) return finish(Outcome::refused, entry.refusal);
    std::string problem = command_name_problem(entry.name);
    if (!problem.empty()) return finish(Outcome::refused, problem);
    std::string relative, why;
    if (!normalised_bin_path(entry.path, &relative, &why)) {
        return finish(Outcome::refused, why + ": " + in_quotes(entry.path));
    }
    // Relative to node_modules and set before the checks on disk, so that a command skipped or
    // refused by them still reports its target. Package "tool" with "bin/x.js" gives
    // "tool\bin\x.js".
    record.target = with_backslashes(package.name + "/" + relative);

    fs::path target = package.path / part_of_utf8(relative);
    Place place = place_in_package(package.path, relative);
    // The order of the three tests gives each problem its own message: `inside` says something
    // only about a target that exists.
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
    // Only the head of the file is needed: run_rule_of judges by the file name and these bytes how
    // the target is to be run.
    if (!read_head(target, first_line_limit, &head, &why)) {
        return finish(Outcome::skipped, "its target " + record.target + " " + why);
    }
    RunRule rule = run_rule_of(utf8_of_path(target.filename()), head);
    if (!rule.known) return finish(Outcome::skipped, record.target + ": " + rule.why);
    record.warnings = rule.warnings;
    record.has_interpreter = rule.has_interpreter;
    record.interpreter = rule.interpreter;

    MetadataSpec spec;
    if (!utf16_of_utf8(record.target, &spec.target)) {
        return finish(Outcome::refused, "its target path is not UTF-8");
    }
    spec.has_interpreter = rule.has_interpreter;
    utf16_of_utf8(rule.interpreter, &spec.interpreter);  // run_rule_of gives only UTF-8
    spec.interpreter_is_node = rule.interpreter_is_node;
    spec.interpreter_is_runtime = rule.interpreter_is_runtime;
    std::string metadata;
    // Encoded here, ahead of the claim on the name, so that metadata which cannot be written
    // blocks no later package.
    if (!encode_bin_metadata(spec, &metadata, &why)) {
        return finish(Outcome::refused, "its bin metadata cannot be written: " + why);
    }

    // emplace leaves an existing holder in place, so the earlier package keeps the name and the
    // later one becomes the conflict. A command refused or skipped above never reaches this line,
    // and a later package may then take its name.
    auto [holder, free] = taken->emplace(folded(entry.name), record.package);
    if (!free) {
        return finish(Outcome::conflict, "package " + in_quotes(holder->second) + " gives " +
                                             in_quotes(entry.name) + " already");
    }
    // The index must be taken before the push_back below: with 7 records present it is 7, the
    // place this record is about to get.
    planned->push_back(Planned{run.records.size(), entry.name, std::move(metadata)});
    run.records.push_back(std::move(record));
}

// Plans every command of one package; gives false when the package was
// skipped whole, so its commands are unknown.
bool plan_package(LinkRun& run, const std::string& node_modules, const Package& package,
                  std::map<std::string, std::string>* taken, std::set<std::string>* given,
                  std::vector<Planned>* planned) {
    // The part common to all records of the package; each command gets its own copy.
    CommandRecord base;
    base.node_modules = node_modules;
    base.package = joined(node_modules, package.name);
    // Gives false so that each use can return it directly. One record then stands for the package,
    // and link_node_modules learns that its commands are unknown.
    auto skip_package = [&](std::string reason) {
        base.has_command = false;
        base.outcome = Outcome::skipped;
        base.reason = std::move(reason);
        run.records.push_back(base);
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

    // The files of directories.bin are added to the entries of bin, so a package with both gives
    // the commands of both.
    std::vector<BinEntry> entries = bins.entries;
    if (!bins.bin_directory.empty()) {
        std::string relative;
        if (!normalised_bin_path(bins.bin_directory, &relative, &why)) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) + ": " +
                                why);
        }
        fs::path directory = package.path / part_of_utf8(relative);
        Place place = place_in_package(package.path, relative);
        // Covers a missing directory too, since a path that does not exist has no directory
        // status.
        if (!fs::is_directory(place.status)) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " is no directory");
        }
        if (!place.inside) {
            return skip_package("its directories.bin " + in_quotes(bins.bin_directory) +
                                " leads outside the package through a link");
        }
        std::error_code error;
        for (const fs::path& file : directory_entries(directory, error)) {
            std::error_code ignored;
            // Subdirectories are passed over; anything else becomes an entry and is judged by
            // plan_command.
            if (fs::is_directory(target_status(file, ignored))) continue;
            std::string name = utf8_of_path(file.filename());
            // The file name is the command name, extension included: "x.js" in "bin" gives the
            // command "x.js" with the path "bin/x.js". The empty last field means no refusal yet.
            entries.push_back(BinEntry{name, relative + "/" + name, ""});
        }
        // Part of a listing is not used: the whole package is skipped, which also holds back
        // pruning for this .bin.
        if (error) return skip_package("its directories.bin cannot be read: " + error.message());
    }
    // The first of two commands by one name is the first in sorted order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BinEntry& a, const BinEntry& b) { return a.name < b.name; });
    for (const BinEntry& entry : entries) {
        // Noted before the command is judged, so the shim of a command now refused, skipped or in
        // conflict is still not pruned.
        given->insert(folded(entry.name));
        CommandRecord record = base;
        record.command = entry.name;
        plan_command(run, package, entry, std::move(record), taken, planned);
    }
    return true;
}

// Builds the file under a temporary name and then puts it in place, so `path` never holds half the
// bytes. The temporary name is in `bin` itself because a hard link cannot cross file systems. An
// empty `link_from`, or a link that cannot be made, leads to a plain write of `bytes`.
bool write_file(const fs::path& bin, const fs::path& path, const std::string& bytes,
                const fs::path& link_from, std::string* why) {
    fs::path temporary = unused_name_in(bin, "tmp");
    bool linked = !link_from.empty() && hard_link(link_from, temporary);
    if (!linked && !write_new_file(temporary, bytes, why)) return false;
    return put_in_place(temporary, path, why);
}

void write_bin(LinkRun& run, const fs::path& bin, const std::vector<Planned>& planned) {
    // With nothing to write, no .bin is created.
    if (planned.empty()) return;
    std::error_code error;
    if (!run.options.dry_run) {
        // A failure does not end the run here: `error` is kept, and each command that needs a
        // write reports it as its own reason.
        fs::create_directories(bin, error);
        // Old images put aside by an earlier run while they ran.
        std::error_code listing;
        for (const fs::path& entry : directory_entries(bin, listing)) {
            if (is_put_aside_name(utf8_of_path(entry.filename()))) {
                std::error_code ignored;
                fs::remove(entry, ignored);
            }
        }
    }
    // The image every other shim of this .bin is a hard link to.
    fs::path anchor;
    for (const Planned& command : planned) {
        CommandRecord& record = run.records[command.record];
        fs::path image = bin / part_of_utf8(command.name + ".exe");
        fs::path metadata = bin / part_of_utf8(command.name + ".pelx");
        // The comparison of contents makes a second run change nothing, and lets a command with
        // only one wrong file have just that one rewritten.
        bool image_right = holds_bytes(image, run.image);
        bool metadata_right = holds_bytes(metadata, command.metadata);
        if (image_right && metadata_right) {
            record.outcome = Outcome::unchanged;
            // An image already right serves as the source of the links, so new shims share its
            // data rather than start another copy.
            if (anchor.empty()) anchor = image;
            continue;
        }
        std::error_code ignored;
        // One of the two files is enough for "changed"; "linked" means that neither was there.
        record.outcome =
            fs::exists(link_status(image, ignored)) || fs::exists(link_status(metadata, ignored))
                ? Outcome::changed
                : Outcome::linked;
        // The writer keeps to the format; the shim also needs the child's
        // command line to fit, which a target near the size limit does not.
        ShimOutcome check = decode_as_shim(command.metadata);
        // Replaces the outcome just set. The check comes before the dry run leaves the loop, so a
        // dry run reports this refusal as well.
        if (check.failure) {
            record.outcome = Outcome::refused;
            record.reason = std::string("the shim would refuse its bin metadata: ") +
                            kind_name_of(check.failure->code);
            continue;
        }
        if (run.options.dry_run) continue;
        std::string why;
        // The order matters: metadata goes first, and the image is tried only if that succeeded,
        // so a new NAME.exe never appears without its NAME.pelx. The first step that fails sets
        // `why` and falls through to the failed record.
        if (error) {
            why = "cannot make " + utf8_of_path(bin) + ": " + error.message();
        } else if (!metadata_right && !write_file(bin, metadata, command.metadata, {}, &why)) {
            why = "cannot write " + utf8_of_path(metadata) + ": " + why;
        } else if (!image_right && !write_file(bin, image, run.image,
                                               run.options.copy ? fs::path() : anchor, &why)) {
            why = "cannot write " + utf8_of_path(image) + ": " + why;
        } else {
            // Reached only when both files are right, so the anchor is never an image that failed
            // to be written. With --copy it is still set, but not used.
            if (anchor.empty()) anchor = image;
            continue;
        }
        record.outcome = Outcome::failed;
        record.reason = why;
        run.failed = true;
    }
}

// More than 5 characters are required, so a file named just ".pelx", which would leave an empty
// command name, does not count.
bool ends_with_pelx(const std::string& name) {
    return name.size() > 5 && folded(name.substr(name.size() - 5)) == ".pelx";
}

void prune_bin(LinkRun& run, const std::string& node_modules, const fs::path& bin,
               const std::set<std::string>& given) {
    std::error_code error;
    // A tree never linked has no .bin, which is no failure.
    if (!fs::is_directory(target_status(bin, error))) return;
    std::vector<std::string> names;
    for (const fs::path& entry : directory_entries(bin, error)) {
        names.push_back(utf8_of_path(entry.filename()));
    }
    // Sorted so that the records come in the same order on each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!ends_with_pelx(name)) continue;
        std::string command = name.substr(0, name.size() - 5);
        // `given` holds folded names, so the file's name is folded too: "Tool.pelx" is kept when a
        // package gives "tool".
        if (given.count(folded(command))) continue;
        fs::path metadata = bin / part_of_utf8(name);
        std::string bytes, why;
        // Only a file the shim accepts was written by a linker; the shim
        // reads no more than metadata_buffer_bytes.
        if (!read_head(metadata, metadata_buffer_bytes + 1, &bytes, &why) ||
            bytes.size() > metadata_buffer_bytes || decode_as_shim(bytes).failure) {
            continue;
        }
        CommandRecord record;
        record.node_modules = node_modules;
        record.command = command;
        record.outcome = Outcome::pruned;
        record.reason = "no package gives it";
        if (!run.options.dry_run) {
            fs::path image = bin / part_of_utf8(command + ".exe");
            // The image goes first. If it cannot be removed, the metadata stays, and as pruning
            // looks for .pelx files, the next run finds the shim again.
            if (!remove_file(image, &why) || !remove_file(metadata, &why)) {
                record.outcome = Outcome::failed;
                record.reason = "cannot remove its shim: " + why;
                run.failed = true;
            }
        }
        run.records.push_back(std::move(record));
    }
}

// `label` is the path shown in the records, "." at the top; `directory` is the one used on disk.
void link_node_modules(LinkRun& run, const fs::path& directory, const std::string& label) {
    std::error_code error;
    fs::path resolved = resolved_path(directory, error);
    if (error) resolved = directory;
    // pnpm links packages into place, and links may form a cycle: each
    // node_modules directory is visited once, by its resolved path (by its
    // own path where it cannot be resolved).
    if (!run.visited.insert(resolved).second) return;

    std::vector<Package> packages;
    std::string why;
    if (!packages_in(directory, &packages, &why)) {
        CommandRecord record;
        record.node_modules = label;
        record.has_command = false;
        record.outcome = Outcome::failed;
        record.reason = "cannot read " + utf8_of_path(directory) + ": " + why;
        run.records.push_back(std::move(record));
        run.failed = true;
        return;
    }
    // Both sets are local, so a nested node_modules may give the same command again in its own
    // .bin without a conflict.
    std::map<std::string, std::string> taken;  // folded command name, package giving it
    std::set<std::string> given;               // folded names of every command given
    std::vector<Planned> planned;
    bool every_package_read = true;
    for (const Package& package : packages) {
        // The loop goes on after a skipped package: the others are still linked, and only pruning
        // is held back.
        if (!plan_package(run, label, package, &taken, &given, &planned)) {
            every_package_read = false;
        }
    }
    fs::path bin = directory / ".bin";
    write_bin(run, bin, planned);
    if (run.options.prune) {
        // A package that could not be read may still give any command.
        if (every_package_read) prune_bin(run, label, bin, given);
    }
    if (!run.options.recursive) return;
    for (const Package& package : packages) {
        fs::path nested = package.path / "node_modules";
        if (fs::is_directory(target_status(nested, error))) {
            // From "." and package "a" the label is "a/node_modules"; from there, package "b"
            // gives "a/node_modules/b/node_modules".
            link_node_modules(run, nested, joined(label, package.name) + "/node_modules");
        }
    }
}

std::string command_label(const CommandRecord& record) {
    return (record.node_modules == "." ? "" : record.node_modules + "/.bin/") + record.command;
}

std::string runs_as(const CommandRecord& record) {
    return record.has_interpreter ? record.interpreter + " " + record.target : record.target;
}

// The refusals, skips, conflicts, failures and warnings, on standard error
// in both forms of output.
void print_problems(const LinkRun& run, std::ostream& err) {
    // Records are in the order they were made: a directory's packages by name, then its pruned
    // shims, then its nested trees.
    for (const CommandRecord& record : run.records) {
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
            err << "pelx link: " << outcome_names[static_cast<int>(record.outcome)] << " "
                << of_package << ": " << record.reason << "\n";
            break;
        case Outcome::conflict:
            err << "pelx link: conflict: " << of_package << " is not linked: " << record.reason
                << "\n";
            break;
        case Outcome::failed:
            // The records without a package are those of unreadable directories and of pruning;
            // their reason is printed alone.
            err << "pelx link: " << (record.package.empty() ? "" : of_package + ": ")
                << record.reason << "\n";
            break;
        default:
            break;
        }
    }
}

void print_results(const LinkRun& run, std::ostream& out) {
    bool dry_run = run.options.dry_run;
    for (const CommandRecord& record : run.records) {
        // Stays null for the outcomes that print_problems reports, for pruned shims, which get
        // their own line below, and for unchanged commands without --verbose.
        const char* verb = nullptr;
        if (record.outcome == Outcome::linked) verb = dry_run ? "would link" : "linked";
        if (record.outcome == Outcome::changed) verb = dry_run ? "would change" : "changed";
        if (record.outcome == Outcome::unchanged && run.options.verbose) verb = "unchanged";
        if (verb != nullptr) {
            out << verb << " " << command_label(record) << " (package " << record.package
                << "): " << runs_as(record) << "\n";
        }
        if (record.outcome == Outcome::pruned) {
            out << (dry_run ? "would prune " : "pruned ") << command_label(record) << ": "
                << record.reason << "\n";
        }
    }
}

}  // namespace

// Faults in the arguments return exit_usage before anything is written or counted. From
// link_node_modules on, problems become records, and the run goes on to its report.
int run_link(const LinkOptions& options, std::ostream& out, std::ostream& err) {
    auto started = std::chrono::steady_clock::now();
    LinkRun run{options, "", {}, {}, false};
    if (options.shim.empty()) {
        std::span<const ShimImage> images = carried_shim_images();
        auto carried = std::find_if(images.begin(), images.end(), [&](const ShimImage& image) {
            return image.architecture == options.architecture;
        });
        if (carried == images.end()) {
            err << "pelx link: this pelx was built without the " << options.architecture
                << " shim image; give one with --shim FILE\n";
            return exit_usage;
        }
        run.image = std::string(carried->bytes);
    } else {
        std::string why;
        // Reads one byte past the limit, so that the size test below can tell a longer file from
        // one of just that size.
        if (!read_head(options.shim, shim_image_limit + 1, &run.image, &why)) {
            err << "pelx link: the shim " << utf8_of_path(options.shim) << " " << why << "\n";
            return exit_usage;
        }
        // A Windows executable begins with the bytes "MZ". A file shorter than two bytes compares
        // as unequal and is turned away too.
        if (run.image.size() > shim_image_limit || run.image.compare(0, 2, "MZ") != 0) {
            err << "pelx link: the shim " << utf8_of_path(options.shim)
                << " is not a Windows program\n";
            return exit_usage;
        }
    }
    std::error_code error;
    if (!fs::is_directory(target_status(options.node_modules, error))) {
        err << "pelx link: " << utf8_of_path(options.node_modules) << " is no directory\n";
        return exit_usage;
    }
    link_node_modules(run, options.node_modules, ".");

    size_t counts[outcome_count] = {};
    for (const CommandRecord& record : run.records) ++counts[static_cast<int>(record.outcome)];
    // A failure wins over everything; otherwise one command or package refused, skipped or in
    // conflict is enough for exit_refused. With 40 linked and 1 skipped the sum is 1, so the
    // status is exit_refused.
    int status = run.failed ? exit_usage
                 : counts[static_cast<int>(Outcome::refused)] +
                             counts[static_cast<int>(Outcome::skipped)] +
                             counts[static_cast<int>(Outcome::conflict)] >
                         0
                     ? exit_refused
                     : exit_done;
    // Taken before printing, so the time covers the linking but not the report.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    print_problems(run, err);
    if (options.json) {
        nlohmann::json commands = nlohmann::json::array();
        for (const CommandRecord& record : run.records) {
            // A default-constructed json is null, so an absent text reads as null, not as "".
            auto text_or_null = [](const std::string& text) {
                return text.empty() ? nlohmann::json() : nlohmann::json(text);
            };
            // Each inner pair begins with a string, so the library builds an object from the list,
            // not an array of arrays.
            commands.push_back(
                {{"node_modules", record.node_modules},
                 {"package", text_or_null(record.package)},
                 {"command",
                  record.has_command ? nlohmann::json(record.command) : nlohmann::json()},
                 {"outcome", outcome_names[static_cast<int>(record.outcome)]},
                 {"reason", text_or_null(record.reason)},
                 {"target", text_or_null(record.target)},
                 {"interpreter", record.has_interpreter ? nlohmann::json(record.interpreter + " ")
                                                        : nlohmann::json()},
                 {"warnings", record.warnings}});
        }
        nlohmann::json counted = nlohmann::json::object();
        for (size_t index = 0; index < outcome_count; ++index) {
            counted[outcome_names[index]] = counts[index];
        }
        nlohmann::json document = {{"node_modules", utf8_of_path(options.node_modules)},
                                   {"dry_run", options.dry_run},
                                   {"commands", commands},
                                   {"counts", counted},
                                   {"seconds", seconds},
                                   {"exit_status", status}};
        // A file name need not be UTF-8 on Linux; such bytes become U+FFFD.
        out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        print_results(run, out);
        char closing[256];
        // The words and the arguments are matched by hand: a new outcome needs its word here and
        // its count at the same place below. snprintf cuts the line at the size of the buffer
        // rather than write past it.
        std::snprintf(
            closing, sizeof closing,
            "%slinked %zu, changed %zu, unchanged %zu, refused %zu, skipped %zu, "
            "conflicts %zu, pruned %zu, failed %zu, in %.2f s\n",
            options.dry_run ? "dry run, nothing written: " : "",
            counts[static_cast<int>(Outcome::linked)], counts[static_cast<int>(Outcome::changed)],
            counts[static_cast<int>(Outcome::unchanged)],
            counts[static_cast<int>(Outcome::refused)], counts[static_cast<int>(Outcome::skipped)],
            counts[static_cast<int>(Outcome::conflict)], counts[static_cast<int>(Outcome::pruned)],
            counts[static_cast<int>(Outcome::failed)], seconds);
        out << closing;
    }
    return status;
}
