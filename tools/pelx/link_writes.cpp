#include "link_writes.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "common/ascii_fold.h"
#include "common/text_helpers.h"
#include "file_access.h"
#include "format/metadata_layout.h"
#include "format/names.h"
#include "metadata_check.h"

namespace fs = std::filesystem;

namespace {

// What .bin held when the run began, read once: every name there by
// name_key, with the name as the directory spells it. Every decision about
// what exists is made from this, with no lookup of a name that is not there
// (which costs Wine a scan of the whole directory).
struct BinListing {
    std::map<std::string, std::string> names;

    const std::string* find(const std::string& name) const {
        auto found = names.find(name_key(name));
        return found == names.end() ? nullptr : &found->second;
    }
};

BinListing listing_of(const fs::path& bin) {
    BinListing listing;
    std::error_code error;  // no .bin yet: no names
    for (std::string& name : directory_names(bin, error)) {
        std::string key = name_key(name);
        listing.names.emplace(std::move(key), std::move(name));
    }
    return listing;
}

// Writes `bytes` (or a hard link to `link_from`, where one is given and the
// file system makes one) as `name` in `bin`, where the listing found
// `existing` (nullptr: the name was free). A free name is created in place;
// where another writer took it meanwhile, what it wrote is kept if it is
// right and replaced if not.
bool write_file(const fs::path& bin, const std::string& name, const std::string* existing,
                const std::string& bytes, const fs::path& link_from, std::string* why) {
    fs::path path = bin / part_of_utf8(name);
    if (existing == nullptr) {
        Created created = Created::failed;
        if (!link_from.empty()) created = make_hard_link(link_from, path);
        if (created == Created::failed) created = create_new_file(path, bytes, why);
        if (created == Created::created) return true;
        if (created == Created::failed) return false;
        if (holds_bytes(path, bytes)) return true;
    } else {
        path = bin / part_of_utf8(*existing);
    }
    return replace_file(path, bytes, link_from, why);
}

// True when `path` holds `image`. A hard link of a file this run has read and
// found to hold it (`known`) holds it too and is not read again: a re-link
// reads one image of a .bin, not every one.
bool holds_image(const fs::path& path, const std::string& image,
                 std::optional<FileIdentity>* known) {
    std::optional<FileIdentity> identity = file_identity(path);
    if (identity && *known && *identity == **known) return true;
    if (!holds_bytes(path, image)) return false;
    if (!*known) *known = identity;
    return true;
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
    fs::path folder = fs::absolute(bin).lexically_normal();
    if (folder.filename().empty()) folder = folder.parent_path();  // a trailing separator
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
void remove_powershell_script(const LinkOptions& options, const BinListing& listing,
                              const BinPlan& plan, CommandRecord& record) {
    const std::string* script = options.keep_ps1 ? nullptr : listing.find(record.command + ".ps1");
    if (script == nullptr) return;
    fs::path path = plan.bin / part_of_utf8(*script);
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
    record.removed.push_back(*script);
}

constexpr size_t metadata_suffix_bytes = sizeof metadata_file_suffix - 1;

bool ends_with_pelx(const std::string& name) {
    return name.size() > metadata_suffix_bytes &&
           ends_with_ignoring_case(name, metadata_file_suffix);
}

void prune_bin(const LinkOptions& options, const BinListing& listing, BinPlan& plan) {
    std::vector<std::string> names;
    for (const auto& [key, name] : listing.names) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!ends_with_pelx(name)) continue;
        std::string command = name.substr(0, name.size() - metadata_suffix_bytes);
        if (plan.given.count(ascii_lowered(command))) continue;
        fs::path metadata = plan.bin / part_of_utf8(name);
        std::string bytes, why;
        // Only a file the shim accepts was written by a linker; the shim
        // reads no more than metadata_read_limit_bytes.
        if (!read_head(metadata, metadata_read_limit_bytes + 1, &bytes, &why) ||
            bytes.size() > metadata_read_limit_bytes || failure_at_every_launch(bytes)) {
            continue;
        }
        CommandRecord record;
        record.node_modules = plan.node_modules;
        record.command = command;
        record.outcome = Outcome::pruned;
        record.reason = "no package gives it";
        if (!options.dry_run) {
            const std::string* image = listing.find(command + image_file_suffix);
            if ((image != nullptr && !remove_file(plan.bin / part_of_utf8(*image), &why)) ||
                !remove_file(metadata, &why)) {
                record.outcome = Outcome::failed;
                record.reason = "cannot remove its shim: " + why;
            }
        }
        plan.records.push_back(std::move(record));
    }
}

}  // namespace

void write_bin(const LinkOptions& options, const std::string& image, BinPlan& plan) {
    if (!plan.read) return;
    bool any_planned = std::any_of(plan.records.begin(), plan.records.end(),
                                   [](const CommandRecord& record) { return !record.metadata.empty(); });
    if (!any_planned && !options.prune) return;
    BinListing listing = listing_of(plan.bin);
    bool bin_made = true;
    std::string bin_why;  // why .bin could not be made
    if (any_planned && !options.dry_run) {
        bin_made = !listing.names.empty() || make_directories(plan.bin, &bin_why);
        if (!bin_made) bin_why = "cannot make " + utf8_of_path(plan.bin) + ": " + bin_why;
        // What a run that ended early left: old images put aside while they
        // ran, and temporary files of a run that no longer runs.
        for (const auto& [key, name] : listing.names) {
            std::string ignored;
            if (is_stale_name(name)) remove_file(plan.bin / part_of_utf8(name), &ignored);
        }
    }
    // The image every other shim of this .bin is a hard link to, and the
    // identity of a file read and found to hold the image.
    fs::path anchor;
    std::optional<FileIdentity> read_image;
    for (CommandRecord& record : plan.records) {
        if (record.metadata.empty()) continue;
        std::string image_name = record.command + image_file_suffix,
                    metadata_name = record.command + metadata_file_suffix;
        const std::string* image_found = listing.find(image_name);
        const std::string* metadata_found = listing.find(metadata_name);
        bool image_right = image_found != nullptr &&
                           holds_image(plan.bin / part_of_utf8(*image_found), image, &read_image);
        bool metadata_right = metadata_found != nullptr &&
                              holds_bytes(plan.bin / part_of_utf8(*metadata_found), record.metadata);
        if (image_right && metadata_right) {
            record.outcome = Outcome::unchanged;
            if (anchor.empty()) anchor = plan.bin / part_of_utf8(*image_found);
            remove_powershell_script(options, listing, plan, record);
            continue;
        }
        record.outcome = image_found != nullptr || metadata_found != nullptr ? Outcome::changed
                                                                             : Outcome::linked;
        std::optional<ShimFailure> at_launch = failure_at_every_launch(record.metadata);
        if (at_launch) {
            record.outcome = Outcome::refused;
            record.reason = std::string("the shim would refuse its bin metadata: ") +
                            kind_name_of(at_launch->code);
            continue;
        }
        if (options.dry_run) {
            remove_powershell_script(options, listing, plan, record);
            continue;
        }
        std::string why;
        if (!bin_made) {
            why = bin_why;
        } else if (!metadata_right && !write_file(plan.bin, metadata_name, metadata_found,
                                                  record.metadata, {}, &why)) {
            why = "cannot write " + utf8_of_path(plan.bin / part_of_utf8(metadata_name)) + ": " + why;
        } else if (!image_right && !write_file(plan.bin, image_name, image_found, image,
                                               options.copy ? fs::path() : anchor, &why)) {
            why = "cannot write " + utf8_of_path(plan.bin / part_of_utf8(image_name)) + ": " + why;
        } else {
            if (anchor.empty()) anchor = plan.bin / part_of_utf8(image_name);
            remove_powershell_script(options, listing, plan, record);
            continue;
        }
        record.outcome = Outcome::failed;
        record.reason = why;
    }
    // A package that could not be read may still give any command.
    if (options.prune && plan.every_package_read) prune_bin(options, listing, plan);
}
