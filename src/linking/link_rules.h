#pragma once

// What `pelx link` makes of a package's own files, before it touches the
// tree: the commands its package.json gives, whether a command name can be a
// file in .bin, whether a bin path stays inside the package, and how the
// shim is to start a target, from its name and its first line. A package's
// files come from strangers, so every rule here refuses rather than guesses;
// nothing here reads or writes a file.

#include <string>
#include <string_view>
#include <vector>

// One command a package gives, as its package.json gives it (UTF-8).
struct BinEntry {
    std::string name;     // the command name, a scope prefix of an object key dropped
    std::string path;     // the bin path, relative to the package directory
    std::string refusal;  // why the command cannot be linked, empty when it may be
};

struct PackageBins {
    std::vector<BinEntry> entries;  // from `bin`, in the order of the names
    // With no `bin`: `directories.bin`, each of whose files is a command.
    std::string bin_directory;
};

// Reads the bins of the package.json text `json`. Gives false and why the
// whole package is not linked: the text is not JSON, not an object, or its
// `bin` or `directories.bin` has a type that names no command.
bool read_package_bins(std::string_view json, PackageBins* bins, std::string* why);

// Gives why `name` cannot be a file name in .bin on Windows, or "" when it can.
std::string command_name_problem(std::string_view name);

// The bin path normalised, its parts joined by '/', with no "." or ".." left;
// or false and why the path could leave the package directory or could not
// be a path on Windows.
bool normalised_bin_path(std::string_view bin_path, std::string* relative, std::string* why);

// How the shim starts one target.
struct RunRule {
    bool known = false;  // false: cannot tell how to run it, `why` says why
    std::string why;
    bool has_interpreter = false;
    std::string interpreter;  // UTF-8, without the trailing space the format adds
    bool interpreter_is_node = false;
    bool interpreter_is_runtime = false;
    std::vector<std::string> warnings;  // what of the first line cannot be kept
};

// The most of a target read to find its first line.
constexpr size_t first_line_limit = 4096;

// Decides from the target's file name and its first bytes (`head`, at most
// first_line_limit of them) how the shim starts it.
RunRule run_rule_of(std::string_view file_name, std::string_view head);
