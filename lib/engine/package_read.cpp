/*
 * Finds the packages under a directory and the commands each one gives, from its package.json and
 * from the files of its directories.bin. A caller lists packages first and then asks for the
 * commands of each; results are built in local vectors and moved out only on success, so a failure
 * leaves the caller's list as it was. Paths named by a package are walked part by part, so that a
 * link leading out of it is noticed.
 */
#include "lib/engine/package_read.h"

#include <algorithm>

#include "lib/engine/file_access.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"

namespace fs = std::filesystem;

namespace {

// Bounds on what is read of a stranger's files.
constexpr size_t package_json_limit = 16 << 20;

bool starts_with_dot(const fs::path& path) {
    std::string name = utf8_of_path(path.filename());
    return !name.empty() && name[0] == '.';
}

// Compares whole path components, not characters: /p/ab is not inside /p/a, while /p/a/b is. A
// path equal to the directory is not inside it either, as nothing of it is left over. Both paths
// must be resolved beforehand, since links and dots are not followed here.
bool is_inside(const fs::path& path, const fs::path& directory) {
    auto [in_directory, in_path] =
        std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return in_directory == directory.end() && in_path != path.end();
}

// The files of the package's directories.bin, each a command by its name.
bool directory_commands(const Package& package, const std::string& bin_directory,
                        std::vector<BinEntry>* commands, std::string* why) {
    std::string relative;
    if (!normalised_bin_path(bin_directory, &relative, why)) {
        *why = "its directories.bin " + in_quotes(bin_directory) + ": " + *why;
        return false;
    }
    Place place = place_in_package(package.path, relative);
    if (place.type != fs::file_type::directory) {
        *why = "its directories.bin " + in_quotes(bin_directory) + " is no directory";
        return false;
    }
    if (!place.inside) {
        *why = "its directories.bin " + in_quotes(bin_directory) +
               " leads outside the package through a link";
        return false;
    }
    std::vector<ListedEntry> files;
    if (!directory_entries(package.path / part_of_utf8(relative), &files, why)) {
        *why = "its directories.bin cannot be read: " + *why;
        return false;
    }
    for (const ListedEntry& file : files) {
        // A regular file is taken without a second look; only other types, such as links, have
        // their target asked for. What is not found to be a directory becomes a command.
        std::string ignored;
        if (file.type == fs::file_type::directory ||
            (file.type != fs::file_type::regular &&
             target_type(file.path, &ignored) == fs::file_type::directory)) {
            continue;
        }
        BinEntry entry;
        entry.name = utf8_of_path(file.path.filename());
        // The name keeps its extension: run.js in bin gives the command run.js with the path
        // bin/run.js.
        entry.path = relative + "/" + entry.name;
        commands->push_back(std::move(entry));
    }
    return true;
}

}  // namespace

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
        // The link itself is looked at first and followed only if it is one; a directory without a
        // regular package.json is passed over silently.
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
    // Sorted by name so that the result does not depend on the order in which the file system
    // lists entries.
    std::sort(found.begin(), found.end(),
              [](const Package& a, const Package& b) { return a.name < b.name; });
    *packages = std::move(found);
    return true;
}

// Accepts one plain part, or a scope and one part: pkg and @scope/pkg pass, while a/b, @scope,
// @/pkg and @scope/a/b do not. Refusing a leading dot also shuts out . and .., so the name cannot
// climb out of the directory it is joined to.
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

bool package_commands(const Package& package, std::vector<BinEntry>* commands, std::string* why) {
    PackageBins read_bins;
    if (package.bins == nullptr) {
        std::string json;
        // One byte beyond the limit is asked for, so that a file of exactly 16777216 bytes passes
        // and a longer one is told apart from it.
        if (!read_head(package.path / "package.json", package_json_limit + 1, &json, why)) {
            *why = "its package.json " + *why;
            return false;
        }
        if (json.size() > package_json_limit) {
            *why =
                "its package.json is larger than " + std::to_string(package_json_limit) + " bytes";
            return false;
        }
        if (!read_package_bins(json, &read_bins, why)) return false;
    }
    const PackageBins& bins = package.bins == nullptr ? read_bins : *package.bins;
    // A copy, as the bins may belong to the package. Commands from directories.bin are appended
    // behind these entries, and the stable sort keeps that order among equal names.
    std::vector<BinEntry> found = bins.entries;
    if (!bins.bin_directory.empty() &&
        !directory_commands(package, bins.bin_directory, &found, why)) {
        return false;
    }
    // The first of two commands by one name is the first in sorted order.
    std::stable_sort(found.begin(), found.end(),
                     [](const BinEntry& a, const BinEntry& b) { return a.name < b.name; });
    *commands = std::move(found);
    return true;
}

Place place_in_package(const fs::path& package_path, const std::string& relative) {
    std::string why;  // what cannot be looked at is taken as not there
    Place place;
    bool through_link = false;
    fs::path walked = package_path;
    // For bin/run.js this looks at bin, then at bin/run.js. When no slash is left, end becomes the
    // size and start goes one past it, which ends the loop.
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
    // The package's own path is resolved too, because it may itself be reached through a link;
    // compared unresolved, its files would seem to lie outside. If either path cannot be resolved,
    // the place counts as not inside.
    fs::path root, resolved;
    place.inside = resolved_path(package_path, &root, &why) &&
                   resolved_path(walked, &resolved, &why) && is_inside(resolved, root);
    return place;
}
