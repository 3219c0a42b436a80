#pragma once

// What `pelx link` makes of a package's own files, before it touches the
// tree: the commands its package.json gives, whether a command name can be a
// file in .bin, whether a bin path stays inside the package, and how the
// shim is to start a target, from its name and its first line. A package's
// files come from strangers, so every rule here refuses rather than guesses;
// nothing here reads or writes a file.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/format/metadata_writer.h"

// One command a package gives, as its package.json gives it (UTF-8).
struct BinEntry {
    std::string name;      // the command name, a scope prefix of an object key dropped
    std::string path;      // the bin path, relative to the package directory
    bool linkable = true;  // false: the command cannot be linked, `why` says why
    std::string why;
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

// Whether `name` can be a file name in .bin on Windows; false, with why, when
// it cannot.
bool usable_command_name(std::string_view name, std::string* why);

// The bin path normalised, its parts joined by '/', with no "." or ".." left;
// or false and why the path could leave the package directory or could not
// be a path on Windows.
bool normalised_bin_path(std::string_view bin_path, std::string* relative, std::string* why);

// How the shim starts a target that its file name's ending tells: a Windows
// program and a batch file directly (the shim refuses cmd.exe's
// metacharacters in what it forwards to a batch file), a script through node
// unless its #! line names another program.
enum class TargetKind { windows_program, batch_file, node_script };

struct TargetEnding {
    std::string_view ending;  // ASCII, compared without case
    TargetKind kind;
};

// The one list of endings: link's rule, its message and link's help are made
// from it.
inline constexpr TargetEnding target_endings[] = {
    {".exe", TargetKind::windows_program}, {".com", TargetKind::windows_program},
    {".cmd", TargetKind::batch_file},      {".bat", TargetKind::batch_file},
    {".js", TargetKind::node_script},      {".cjs", TargetKind::node_script},
    {".mjs", TargetKind::node_script}};

// A Windows program, whatever its name, begins with these bytes.
constexpr std::string_view windows_program_start = "MZ";

// The endings of `kinds`, in their order, each kind's in the list's order.
std::vector<std::string> endings_of(std::initializer_list<TargetKind> kinds);

// How the shim starts one target.
struct RunRule {
    bool known = false;  // false: cannot tell how to run it, `why` says why
    std::string why;
    // The bin metadata that runs it, but for the target, which the caller
    // knows; its interpreter, from a #! line of UTF-8, is always UTF-16.
    MetadataSpec metadata;
    std::vector<std::string> warnings;  // what of the first line cannot be kept
};

// The most of a target read to find its first line.
constexpr size_t first_line_limit = 4096;

// Decides from the target's file name and its first bytes (`head`, at most
// first_line_limit of them) how the shim starts it.
RunRule run_rule_of(std::string_view file_name, std::string_view head);
