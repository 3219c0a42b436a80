#include "lib/engine/link_writes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "lib/engine/file_access.h"
#include "lib/engine/metadata_check.h"
#include "lib/engine/on_threads.h"
#include "lib/engine/shim_image.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf16le.h"
#include "src/common/ascii_fold.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure.h"

namespace fs = std::filesystem;

namespace {

// What .bin held when the run began, read once: every entry there by
// name_key, with the name as the directory spells it and the file it is.
// Every decision about what exists is made from this, with no lookup of a
// name that is not there (which costs Wine a scan of the whole directory).
struct BinListing {
    std::map<std::string, DirectoryEntry> entries;

    const DirectoryEntry* find(const std::string& name) const {
        auto found = entries.find(name_key(name));
        return found == entries.end() ? nullptr : &found->second;
    }
};

// A .bin that does not exist gives an empty listing; one that cannot be
// listed gives an empty listing too, and `why`.
BinListing listing_of(const fs::path& bin, OpenDirectory* opened, std::string* why) {
    BinListing listing;
    std::vector<DirectoryEntry> entries;
    list_directory(bin, opened, &entries, why);
    for (DirectoryEntry& entry : entries) {
        std::string key = name_key(entry.name);
        listing.entries.emplace(std::move(key), std::move(entry));
    }
    return listing;
}

// Writes `bytes` (or a hard link to `link_from` in `bin`, where one is given
// and the file system makes one) as `name` in `bin`, where the listing found
// `existing` (nullptr: the name was free). A free name is created new: with
// `whole`, under a temporary name renamed into place, so that a run ended at
// any point leaves it whole or absent; else in place. Where another writer
// took it meanwhile, what it wrote is kept if it is right and replaced if
// not.
bool write_file(const OpenDirectory& bin, LinkSource* source, const std::string& name,
                const DirectoryEntry* existing, const std::string& bytes,
                const std::string& link_from, bool whole, std::string* why) {
    fs::path path = bin.path / part_of_utf8(existing == nullptr ? name : existing->name);
    if (existing == nullptr) {
        Created created = Created::no_link;
        if (!link_from.empty()) created = make_hard_link_in(bin, source, link_from, name, why);
        if (created == Created::no_link) created = create_new_in(bin, name, bytes, whole, why);
        if (created == Created::created) return true;
        if (created == Created::failed) return false;
        if (holds_bytes_in(bin, name, bytes)) return true;
    }
    return replace_file(path, bytes,
                        link_from.empty() ? fs::path() : bin.path / part_of_utf8(link_from), why);
}

// What a NAME.exe of .bin holds: the image to link, another image pelx
// carries (a shim of another machine), or anything else.
enum class ImageHeld { the_image, carried_image, other };

// An entry of the identity of one this run has read and found to hold the
// image (`known`) is a hard link of it and holds it too: a re-link reads one
// image of a .bin, and knows every other from the listing.
ImageHeld image_held(const OpenDirectory& bin, const DirectoryEntry& entry,
                     const std::string& image, std::optional<FileIdentity>* known) {
    if (entry.identity && *known && *entry.identity == **known) return ImageHeld::the_image;
    std::span<const ShimImage> carried = carried_shim_images();
    size_t limit = image.size();
    for (const ShimImage& other : carried) limit = std::max(limit, other.bytes.size());
    std::string bytes, why;
    if (!entry.regular || !read_head_in(bin, entry.name, limit + 1, &bytes, &why)) {
        return ImageHeld::other;
    }
    if (bytes == image) {
        if (!*known) *known = entry.identity;
        return ImageHeld::the_image;
    }
    bool is_carried = std::any_of(carried.begin(), carried.end(),
                                  [&](const ShimImage& other) { return bytes == other.bytes; });
    return is_carried ? ImageHeld::carried_image : ImageHeld::other;
}

constexpr size_t image_suffix_bytes = sizeof image_file_suffix - 1;

// A NAME.exe of .bin, other than `own` (the record's own, already read), that
// holds the image, for a new shim to be a hard link of: so that a command
// placed on its own, or added to a .bin linked before, joins the image the
// .bin holds. Only an entry beside its NAME.pelx is taken, and one read at
// most: every shim of a .bin that pelx wrote is a name of one file, so the
// first that is no hard link of `own` tells.
std::string anchor_in_listing(const OpenDirectory& bin, const BinListing& listing,
                              const DirectoryEntry* own, const std::string& image,
                              std::optional<FileIdentity>* known) {
    for (const auto& [key, entry] : listing.entries) {
        if (&entry == own || !entry.regular || entry.name.size() <= image_suffix_bytes ||
            !ends_with_ignoring_case(entry.name, image_file_suffix)) {
            continue;
        }
        std::string command = entry.name.substr(0, entry.name.size() - image_suffix_bytes);
        if (listing.find(command + metadata_file_suffix) == nullptr) continue;
        if (own != nullptr && own->identity && entry.identity == own->identity) continue;
        return image_held(bin, entry, image, known) == ImageHeld::the_image ? entry.name
                                                                            : std::string();
    }
    return {};
}

// Where the separator lies in `metadata`, bin metadata that pelx writes, in
// bytes: the unit right after the target's closing quote.
size_t separator_offset(const std::string& metadata) {
    std::u16string units = utf16le_units(metadata);
    if (!(units.back() & has_interpreter)) {
        return (units.size() - flags_units - separator_units) * unit_bytes;
    }
    uint32_t target_length = trailer_length_at(&units[units.size() - trailer_units]);
    return (interpreter_start_of(target_length) - separator_units) * unit_bytes;
}

// True when the entry `name` holds `metadata`, but for the separator: the
// format lets a writer put any value there (pel's differs from pelx's), and
// a file that pel keeps too is left as it is. Every other byte counts.
bool holds_metadata_in(const OpenDirectory& bin, const std::string& name,
                       const std::string& metadata) {
    std::string bytes, why;
    // One byte more than expected tells a longer file from an equal one.
    if (!read_head_in(bin, name, metadata.size() + 1, &bytes, &why) ||
        bytes.size() != metadata.size()) {
        return false;
    }
    size_t separator = separator_offset(metadata);
    bytes.replace(separator, unit_bytes, metadata, separator, unit_bytes);
    return bytes == metadata;
}

// True when the entry is bin metadata the shim accepts: only a linker wrote
// it. The shim reads no more than metadata_read_limit_bytes.
bool accepted_by_the_shim(const OpenDirectory& bin, const std::string& name) {
    std::string bytes, why;
    return read_head_in(bin, name, metadata_read_limit_bytes + 1, &bytes, &why) &&
           bytes.size() <= metadata_read_limit_bytes && !failure_at_every_launch(bytes);
}

// Whether the NAME.exe `image` of .bin, which holds what `held` says, is a
// shim, which a link may replace and a removal remove: a file that holds an
// image pelx carries (or the one to link), or one beside bin metadata
// (`metadata`, nullptr: none) that the shim accepts. Anything else is
// another program's, and stays.
bool is_a_shim(const OpenDirectory& bin, const DirectoryEntry& image, ImageHeld held,
               const DirectoryEntry* metadata) {
    return image.regular && (held != ImageHeld::other ||
                             (metadata != nullptr && accepted_by_the_shim(bin, metadata->name)));
}

// A PowerShell script is read no further than this: those that package
// managers write for a command hold a few hundred bytes.
constexpr size_t powershell_script_limit = 64 << 10;

// True when the script `text` in `bin` runs `target` (the record's target,
// relative to the folder above `bin`, where the shim looks) as the scripts
// that npm and pnpm write beside a command do: as "$basedir/" and the
// target's path from `bin` ("../tool/cli.js" in a .bin, "node_modules/tool/
// cli.js" in a global prefix), ending at a quote or a space. Compared without
// case and with either separator, as Windows finds the file.
bool runs_target(std::string text, const fs::path& bin, std::string target) {
    std::replace(target.begin(), target.end(), '\\', '/');
    fs::path folder = folder_as_reached(bin);
    fs::path from_bin =
        (folder.parent_path() / part_of_utf8(target)).lexically_normal().lexically_relative(folder);
    std::string path = "$basedir/" + utf8_of_path(from_bin);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::replace(text.begin(), text.end(), '\\', '/');
    path = ascii_lowered(path);
    text = ascii_lowered(text);
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
        size_t end = at + path.size();
        if (end == text.size() || text[end] == '"' || text[end] == '\'' || text[end] == ' ') {
            return true;
        }
    }
    return false;
}

// PowerShell looks for NAME.ps1 before NAME.exe in each directory, and the
// default execution policy of Windows client editions refuses to run it:
// once NAME.exe is right, the NAME.ps1 that a package manager wrote for the
// same target goes, so that PowerShell runs the shim. Any other .ps1 stays.
// A script that cannot be removed fails the record, with the reason.
void remove_powershell_script(const LinkRequest& options, const BinListing& listing,
                              const BinPlan& plan, CommandRecord& record) {
    const DirectoryEntry* script =
        options.keep_ps1 ? nullptr : listing.find(record.command + ".ps1");
    if (script == nullptr) return;
    fs::path path = plan.bin / part_of_utf8(script->name);
    std::string text, why;
    if (!read_head(path, powershell_script_limit + 1, &text, &why) ||
        text.size() > powershell_script_limit || !runs_target(text, plan.bin, record.target)) {
        return;
    }
    if (!options.dry_run && !remove_file(path, &why)) {
        record.outcome = Outcome::failed;
        record.reason = "cannot remove " + utf8_of_path(path) + ": " + why;
        return;
    }
    record.removed.push_back(script->name);
}

constexpr size_t metadata_suffix_bytes = sizeof metadata_file_suffix - 1;

bool ends_with_pelx(const std::string& name) {
    return name.size() > metadata_suffix_bytes &&
           ends_with_ignoring_case(name, metadata_file_suffix);
}

// What a run that ended early left: old images put aside while they ran
// (a removal puts one aside too), and temporary files of a run that no
// longer runs. An image that still runs stays for a later run.
void remove_stale_files(const LinkRequest& options, const fs::path& bin,
                        const BinListing& listing) {
    for (const auto& [key, entry] : listing.entries) {
        std::string ignored;
        if (!options.dry_run && is_stale_name(entry.name)) {
            remove_file(bin / part_of_utf8(entry.name), &ignored);
        }
    }
}

// Removes the files of a shim in their order (with --dry-run, none): the
// shim before its bin metadata, so that where the shim cannot go, both
// stay. False, with why, at the first that cannot be removed.
bool remove_shim_files(const LinkRequest& options, const std::vector<fs::path>& files,
                       std::string* why) {
    for (const fs::path& file : files) {
        std::string reason;
        if (options.dry_run || remove_file(file, &reason)) continue;
        *why = "cannot remove " + utf8_of_path(file) + ": " + reason;
        return false;
    }
    return true;
}

void prune_bin(const LinkRequest& options, const OpenDirectory& bin, const BinListing& listing,
               BinPlan& plan) {
    std::vector<std::string> names;
    for (const auto& [key, entry] : listing.entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!ends_with_pelx(name)) continue;
        std::string command = name.substr(0, name.size() - metadata_suffix_bytes);
        if (plan.given.count(ascii_lowered(command))) continue;
        if (!accepted_by_the_shim(bin, name)) continue;
        CommandRecord record;
        record.node_modules = plan.node_modules;
        record.command = command;
        record.outcome = Outcome::pruned;
        record.reason = "no package gives it";
        std::vector<fs::path> files;
        if (const DirectoryEntry* image = listing.find(command + image_file_suffix)) {
            files.push_back(plan.bin / part_of_utf8(image->name));
        }
        files.push_back(plan.bin / part_of_utf8(name));
        if (!remove_shim_files(options, files, &record.reason)) record.outcome = Outcome::failed;
        plan.records.push_back(std::move(record));
    }
}

// What remove_command makes of `name` in `bin`, with why where there is
// something to say.
Outcome removal_of(const LinkRequest& options, const fs::path& path, const std::string& name,
                   std::string* why) {
    // Only a name a command can have is looked for: no other can name a
    // file of `bin` alone.
    if (!usable_command_name(name, why)) return Outcome::refused;
    OpenDirectory bin;
    std::string unlisted;
    BinListing listing = listing_of(path, &bin, &unlisted);
    if (!unlisted.empty()) {
        *why = "cannot list " + utf8_of_path(path) + ": " + unlisted;
        return Outcome::failed;
    }
    remove_stale_files(options, path, listing);
    const DirectoryEntry* image_found = listing.find(name + image_file_suffix);
    const DirectoryEntry* metadata_found = listing.find(name + metadata_file_suffix);
    if (image_found == nullptr) {
        // A NAME.pelx alone is no command, and is not this call's to take.
        *why = "there is no " + utf8_of_path(path / part_of_utf8(name)) + image_file_suffix;
        return Outcome::absent;
    }
    std::optional<FileIdentity> known;
    ImageHeld held = image_held(bin, *image_found, options.image, &known);
    fs::path image_path = path / part_of_utf8(image_found->name);
    if (!is_a_shim(bin, *image_found, held, metadata_found) &&
        !(options.replace_foreign && image_found->regular)) {
        *why = utf8_of_path(image_path) + " is not a shim; it is left as it is";
        return Outcome::conflict;
    }
    std::vector<fs::path> files = {image_path};
    if (metadata_found != nullptr) files.push_back(path / part_of_utf8(metadata_found->name));
    return remove_shim_files(options, files, why) ? Outcome::pruned : Outcome::failed;
}

}  // namespace

void write_bin(const LinkRequest& options, BinPlan& plan, const PlanMaker& make_plan) {
    const std::string& image = options.image;
    if (!plan.read) return;
    bool any_planned =
        std::any_of(plan.records.begin(), plan.records.end(),
                    [](const CommandRecord& record) { return !record.metadata.empty(); });
    // A plan still to be made may plan any command: its .bin is listed.
    if (!make_plan && !any_planned && !options.prune) return;
    OpenDirectory bin;
    std::string ignored;  // a .bin that cannot be listed is written as one that is empty
    BinListing listing = listing_of(plan.bin, &bin, &ignored);
    bool bin_made = true;
    std::string bin_why;  // why .bin could not be made
    bool prepared = false;
    std::mutex preparing;
    // Before the first record is settled (`for_a_record`) or .bin is pruned:
    // .bin made where a record is to be written in it, and what a run that
    // ended early left removed.
    auto prepare = [&](bool for_a_record) {
        std::lock_guard<std::mutex> lock(preparing);
        if (prepared) return;
        prepared = true;
        if (for_a_record && !options.dry_run) {
            bin_made = bin.handle != -1 || make_directories(plan.bin, &bin, &bin_why);
        }
        if (!bin_made) {
            // A file where .bin should be is named as such, in the same words
            // on every system (the systems' own reasons differ).
            std::string ignored;
            fs::file_type type = target_type(plan.bin, &ignored);
            if (type != fs::file_type::directory && type != fs::file_type::not_found &&
                type != fs::file_type::none) {
                bin_why = "it is a file, not a directory";
            }
            bin_why = "cannot make " + utf8_of_path(plan.bin) + ": " + bin_why;
        }
        remove_stale_files(options, plan.bin, listing);
    };
    // The image every other shim of this .bin is a hard link to, and the
    // identity of a file read and found to hold the image, which the
    // threads below share.
    std::string anchor;
    std::optional<FileIdentity> read_image;
    bool anchor_looked_for = false;  // in the listing, once
    std::mutex shared;
    auto settle = [&](CommandRecord& record, LinkSource* source) {
        if (record.metadata.empty()) return;
        std::optional<FileIdentity> known;
        std::string link_from;
        {
            std::lock_guard<std::mutex> lock(shared);
            known = read_image;
            link_from = options.copy ? std::string() : anchor;
        }
        std::string image_name = record.command + image_file_suffix,
                    metadata_name = record.command + metadata_file_suffix;
        const DirectoryEntry* image_found = listing.find(image_name);
        const DirectoryEntry* metadata_found = listing.find(metadata_name);
        ImageHeld held = image_found == nullptr ? ImageHeld::other
                                                : image_held(bin, *image_found, image, &known);
        bool image_right = held == ImageHeld::the_image;
        bool metadata_right = metadata_found != nullptr &&
                              holds_metadata_in(bin, metadata_found->name, record.metadata);
        if (image_right) {
            std::lock_guard<std::mutex> lock(shared);
            if (!read_image) read_image = known;
        }
        if (image_right && metadata_right) {
            record.outcome = Outcome::unchanged;
            {
                std::lock_guard<std::mutex> lock(shared);
                if (anchor.empty()) anchor = image_found->name;
            }
            remove_powershell_script(options, listing, plan, record);
            return;
        }
        record.outcome = image_found != nullptr || metadata_found != nullptr ? Outcome::changed
                                                                             : Outcome::linked;
        std::optional<ShimFailure> refusal = failure_at_every_launch(record.metadata);
        // A NAME.exe is replaced only when it is a shim. (A directory or a
        // link in its place is never replaced: its write fails and says why.)
        bool foreign = !refusal && image_found != nullptr && image_found->regular &&
                       !options.replace_foreign &&
                       !is_a_shim(bin, *image_found, held, metadata_found);
        if (refusal) {
            record.outcome = Outcome::refused;
            record.reason = std::string("the shim would refuse its bin metadata: ") +
                            kind_name_of(refusal->code);
            return;
        }
        if (foreign) {
            record.outcome = Outcome::conflict;
            record.reason = utf8_of_path(plan.bin / part_of_utf8(image_found->name)) +
                            " is not a shim; it is left as it is (--replace-foreign replaces it)";
            return;
        }
        if (options.dry_run) {
            remove_powershell_script(options, listing, plan, record);
            return;
        }
        // No shim of this run holds the image yet: one the .bin held before may.
        if (!image_right && link_from.empty() && !options.copy) {
            std::lock_guard<std::mutex> lock(shared);
            if (!anchor_looked_for) {
                anchor_looked_for = true;
                anchor = anchor_in_listing(bin, listing, image_found, image, &known);
                if (!anchor.empty() && !read_image) read_image = known;
            }
            link_from = anchor;
        }
        // A shim appears whole or not at all: a NAME.exe that is no hard link
        // is written under a temporary name, as a NAME.pelx beside a NAME.exe
        // is. A NAME.pelx with no NAME.exe is no shim yet and is created in
        // place, the cheaper write of a first link.
        std::string why;
        if (!bin_made) {
            why = bin_why;
        } else if (!metadata_right &&
                   !write_file(bin, source, metadata_name, metadata_found, record.metadata, {},
                               image_found != nullptr, &why)) {
            why =
                "cannot write " + utf8_of_path(plan.bin / part_of_utf8(metadata_name)) + ": " + why;
        } else if (!image_right && !write_file(bin, source, image_name, image_found, image,
                                               link_from, true, &why)) {
            why = "cannot write " + utf8_of_path(plan.bin / part_of_utf8(image_name)) + ": " + why;
        } else {
            {
                std::lock_guard<std::mutex> lock(shared);
                if (anchor.empty())
                    anchor = image_found != nullptr ? image_found->name : image_name;
            }
            remove_powershell_script(options, listing, plan, record);
            return;
        }
        record.outcome = Outcome::failed;
        record.reason = why;
    };
    // One command at a time until a file is known to hold the image (a dry
    // run writes none); then every other, each a hard link of it, on several
    // threads at once: under Wine each new name costs a scan of all of .bin,
    // which a thread does on a processor of its own.
    size_t threads = !options.dry_run && listing.entries.empty() ? new_shim_threads : shim_threads;
    std::mutex first_alone;
    SettleRecord settle_planned = [&](CommandRecord& record, LinkSource* source) {
        if (record.metadata.empty()) return;
        prepare(true);
        bool image_unknown = false;
        if (!options.dry_run) {
            std::lock_guard<std::mutex> lock(shared);
            image_unknown = anchor.empty();
        }
        std::unique_lock<std::mutex> alone(first_alone, std::defer_lock);
        if (image_unknown) alone.lock();
        settle(record, source);
    };
    if (make_plan) {
        make_plan(threads, settle_planned);
    } else {
        std::vector<CommandRecord>& records = plan.records;
        std::atomic<size_t> next{0};
        run_on_threads(std::min(threads, records.size()), [&] {
            LinkSource source;
            for (size_t at; (at = next++) < records.size();) settle_planned(records[at], &source);
        });
    }
    if (options.prune) prepare(false);
    // A package that could not be read may still give any command.
    if (options.prune && plan.every_package_read) prune_bin(options, bin, listing, plan);
}

BinPlan remove_command(const LinkRequest& options, const fs::path& directory,
                       const std::string& name) {
    BinPlan plan;
    // assign, not `= "."`: GCC 12 for ARM64 takes the inlined copy of that
    // literal for an overlapping one (-Wrestrict) and the release build fails.
    plan.node_modules.assign(1, '.');
    plan.bin = directory;
    CommandRecord record;
    record.node_modules = plan.node_modules;
    record.command = name;
    record.outcome = removal_of(options, directory, name, &record.reason);
    plan.records.push_back(std::move(record));
    return plan;
}
