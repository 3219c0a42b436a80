#pragma once

// The fault sweep, shared by the suites of each layer that links (pelx on the
// host, pelx.exe under Wine, the library on the host and its DLL under Wine):
// a small tree in a start state, and one run of the layer on a copy of it for
// every call that changes the file system, failed (PEL_FAULT_SEAM=fail:K:ERROR)
// and ended there (PEL_FAULT_SEAM=end:K) in turn, each run held to what a
// run that fails or ends must leave: (a) a failure is told, with the command
// and the file; (b) no shim is torn (each NAME.exe beside its NAME.pelx the
// old file or the whole image, each NAME.pelx beside its NAME.exe the old or
// the new file, and no image without its NAME.pelx); (c) nothing that is not
// pelx's changes; (d) the next run without a fault gives exactly what a clean
// run gives: the same names, the same bytes, the same hard links, nothing
// left. The trees and every file the checks read lie on the host.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sweep {

namespace fs = std::filesystem;

// A package of a tree: its directory below node_modules and its commands,
// each a name and a target below the package.
struct Package {
    std::string name;
    std::vector<std::pair<std::string, std::string>> bins;
};

// What a scenario links: `before`, linked cleanly first where it is not
// empty, is the start state; then `packages` is what node_modules holds for
// the run swept, with the options below.
struct Scenario {
    std::string name;
    std::vector<Package> before = {};
    std::vector<Package> packages = {};
    bool copy = false;
    bool prune = false;
    bool replace_foreign = false;
    bool global = false;  // the shims in the prefix above node_modules, not in .bin
    // A NAME.exe of another program in the folder of shims (with
    // replace_foreign: replaced).
    std::string foreign_command = "";
    // A shim of the folder runs through every run (Windows: its images, all
    // hard links of one file, can be renamed and not removed).
    bool shim_runs = false;
};

// The scenarios every layer sweeps: a first link; a re-link where one
// command's target changed, one package was added and one removed (pruned);
// --copy; --global; --replace-foreign over a foreign NAME.exe. With
// `windows`, also a pruning re-link while a shim of the .bin runs.
std::vector<Scenario> scenarios(bool windows);

// Where a scenario's tree lies below its root: node_modules, and the folder
// the shims go to.
fs::path node_modules_of(const Scenario& scenario, const fs::path& root);
fs::path folder_of_shims(const Scenario& scenario, const fs::path& root);

// Writes the packages of `packages` into node_modules below `root`, each with
// its package.json and its targets; a package of node_modules not named
// there is removed.
void write_packages(const Scenario& scenario, const fs::path& root,
                    const std::vector<Package>& packages);
// Files in the folder of shims that are not pelx's, which no run may touch:
// another package manager's NAME.cmd, and the foreign NAME.exe.
void write_other_files(const Scenario& scenario, const fs::path& root);

// The bin maps of `packages`, as link_caller reads them: a line a command,
// its package, name and target apart by tabs.
std::string bin_maps_of(const std::vector<Package>& packages);

// Whether a line of `output` begins with `start`, holds `also` and tells a
// file of `folder` (as the program spells it) that could not be written.
bool told_in_a_line(const std::string& output, const std::string& start, const std::string& folder,
                    const std::string& also = "");

// What one run of a layer gave.
struct Ran {
    int status = 0;      // the exit status; -1 where a signal ended the process
    std::string output;  // standard output and standard error
};

// Runs the host program `argv` with PEL_FAULT_SEAM set to `fault` (unset
// where it is empty), its two streams caught in the file `output`.
Ran run_on_the_host(const std::vector<std::string>& argv, const std::string& fault,
                    const fs::path& output);

// A layer as a sweep runs it: `run` runs the scenario's link on the tree at
// `root` with the environment variable PEL_FAULT_SEAM set to `fault` (none
// where it is empty) and the packages given (the library is handed them; pelx
// reads node_modules, which holds them); `failure_told` says whether a run
// told a failed write as the layer tells one, with the command and a file of
// `folder` (the folder of shims, or the folder itself) named.
struct Layer {
    std::string name;
    std::string image;  // what every NAME.exe the layer writes holds
    // The errors a failed call is given, in turn: an errno, or a Win32 error.
    std::vector<uint32_t> errors;
    std::function<Ran(const Scenario&, const fs::path& root, const std::vector<Package>& packages,
                      const std::string& fault)>
        run;
    std::function<bool(const Ran&, const fs::path& folder)> failure_told;
    // Where a scenario wants a shim running: called once its start state at
    // `root` is linked and written, to put the program of the package
    // "runner" in place and start the shim runner.exe; and after the runs, to
    // end it.
    std::function<void(const Scenario&, const fs::path& root)> start_running_shim;
    std::function<void()> end_running_shim;
};

// What a sweep counted.
struct Figures {
    uint64_t calls = 0;        // calls that change the file system in the clean run
    uint64_t failed_runs = 0;  // runs whose call K failed
    uint64_t ended_runs = 0;   // runs ended at call K
    // Failed runs that ended 0 all the same, every shim in place: the call
    // failed was one the run does without (a temporary name's removal).
    uint64_t failed_unneeded = 0;
    uint64_t torn = 0;               // runs that left a torn shim
    uint64_t untouched_changed = 0;  // runs that changed what is not pelx's
    uint64_t untold = 0;      // failed runs that told no failure, or told it without its names
    uint64_t unrepaired = 0;  // next runs that did not give the clean result
};

// Sweeps `scenario` for `layer` in the directory `work` (made empty first),
// with gtest's failures for every run that breaks a rule; gives the figures
// and prints them as one line.
Figures sweep_scenario(const Layer& layer, const Scenario& scenario, const fs::path& work);

}  // namespace sweep
