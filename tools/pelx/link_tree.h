#pragma once

// `pelx link`: a shim and its bin metadata in node_modules/.bin for every
// command the packages of a node_modules directory give, written so that a
// second run changes nothing. docs/linking.md gives the rules.

#include <filesystem>
#include <iosfwd>
#include <string>

struct LinkOptions {
    std::filesystem::path node_modules = "node_modules";
    bool recursive = false;            // every nested node_modules gets its own .bin too
    bool dry_run = false;              // write nothing, say what would be done
    bool json = false;                 // one JSON document on standard output
    bool copy = false;                 // a copy of the image per command, not hard links
    bool prune = false;                // remove the shims of commands no package gives
    bool verbose = false;              // a line for each command already right, too
    std::filesystem::path shim;        // the image to use; empty: the one pelx carries
    std::string architecture = "x64";  // of the carried image: "x64" or "arm64"
};

// Gives exit_done, exit_refused when a command was refused, skipped or in
// conflict, or exit_usage when the tree could not be read or a write failed.
int run_link(const LinkOptions& options, std::ostream& out, std::ostream& err);
