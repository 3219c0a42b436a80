#pragma once

// What link reads of the packages of a node_modules directory: which
// directories are packages, the commands each package.json gives (its bin
// and its directories.bin), and where a path below a package leads once
// the links on the way are followed. The plan (link_plan.cpp) makes a
// record of each command; these read only what the package holds.

#include <filesystem>
#include <string>
#include <vector>

#include "lib/linking/link_rules.h"

// A package of a node_modules directory.
struct Package {
    std::string name;  // its directory below node_modules: "tool" or "@scope/tool"
    std::filesystem::path path;
    // The bins of its package.json as the caller holds them; nullptr: read
    // from the package.json in `path`.
    const PackageBins* bins = nullptr;
};

// The package directories directly in `directory`, scoped ones included,
// sorted by name; a directory without a package.json file is no package.
bool packages_in(const std::filesystem::path& directory, std::vector<Package>* packages,
                 std::string* why);

// A package's name as a directory below node_modules, as packages_in finds
// one: a part, or a scope (@SCOPE) and a part; no part that leads elsewhere
// or that the listing passes over.
bool is_package_directory_name(const std::string& name);

// The commands `package` gives, the bins of its package.json and the files
// of its directories.bin, sorted by name (of two by one name, the first
// given comes first); false where the package is skipped whole, with why
// ("its package.json is larger than ...").
bool package_commands(const Package& package, std::vector<BinEntry>* commands, std::string* why);

// Whether something is at a path of that type.
inline bool is_there(std::filesystem::file_type type) {
    return type != std::filesystem::file_type::not_found &&
           type != std::filesystem::file_type::none;
}

// What a path below the package directory is once every link on the way is
// followed, and whether it still lies in the package.
struct Place {
    std::filesystem::file_type type;
    bool inside = true;
};

// `relative` is a normalised bin path, its parts joined by '/'. Links are
// looked for from the package directory down, so that the common case of
// none costs one look at each part; what cannot be looked at is taken as
// not there.
Place place_in_package(const std::filesystem::path& package_path, const std::string& relative);
