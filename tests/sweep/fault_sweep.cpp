#include "fault_sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace sweep {

namespace {

std::string bytes_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A regular file of a tree as the checks compare it: its bytes and which
// file it is.
struct FileSeen {
    std::string bytes;
    ino_t inode = 0;
};
// Every regular file below a root, by its path relative to the root.
using TreeSeen = std::map<std::string, FileSeen>;

TreeSeen seen_below(const fs::path& root) {
    TreeSeen seen;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        struct stat status {};
        stat(entry.path().c_str(), &status);
        seen[fs::relative(entry.path(), root).string()] = {bytes_of(entry.path()), status.st_ino};
    }
    return seen;
}

// The tree `from` once more at `to`, every file a hard link of its file
// there: no run writes into a file it did not create (it creates, renames
// and removes names), so the start state is laid out again at the cost of
// its names, and a run that wrote into one would change the start state's
// own file, which the check of what is not pelx's sees.
void link_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        fs::path copy = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(copy);
        } else {
            fs::create_hard_link(entry.path(), copy);
        }
    }
}

// The files of a tree that are hard links of one another, as sets of paths.
std::set<std::set<std::string>> link_groups(const TreeSeen& seen) {
    std::map<ino_t, std::set<std::string>> by_inode;
    for (const auto& [path, file] : seen) by_inode[file.inode].insert(path);
    std::set<std::set<std::string>> groups;
    for (auto& [inode, paths] : by_inode) groups.insert(std::move(paths));
    return groups;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name pelx keeps in a folder only for a while: a file being written in
// place of another, or an old image put aside.
bool is_temporary(const std::string& name) {
    return name.find(".pelx-tmp-") != std::string::npos || name.starts_with(".pelx-old-");
}

// The paths of a tree below its folder of shims that are pelx's to change:
// NAME.exe and NAME.pelx of every command that has a NAME.pelx in `seen`
// (or is the foreign command that --replace-foreign replaces), and the
// temporary names.
bool is_pelx_file(const std::string& path, const std::string& folder,
                  const std::set<std::string>& commands) {
    fs::path relative = fs::path(path);
    if (relative.parent_path().string() != folder) return false;
    std::string name = relative.filename().string();
    if (is_temporary(name)) return true;
    for (const char* suffix : {".exe", ".pelx"}) {
        if (ends_with(name, suffix) &&
            commands.count(name.substr(0, name.size() - std::string(suffix).size()))) {
            return true;
        }
    }
    return false;
}

// The commands with a NAME.pelx in the folder of shims of `seen`.
void add_commands(const TreeSeen& seen, const std::string& folder, std::set<std::string>* into) {
    for (const auto& [path, file] : seen) {
        fs::path relative = path;
        std::string name = relative.filename().string();
        if (relative.parent_path().string() == folder && ends_with(name, ".pelx")) {
            into->insert(name.substr(0, name.size() - 5));
        }
    }
}

// Why the folder of shims of `tree` holds a torn shim, or "" where it holds
// none: a NAME.exe beside its NAME.pelx that is neither the old file nor the
// whole image, a NAME.pelx beside its NAME.exe that is neither the old file
// nor the new, or an image without its NAME.pelx.
std::string torn_shim(const TreeSeen& tree, const std::string& folder, const TreeSeen& start,
                      const TreeSeen& clean, const std::string& image) {
    auto old_bytes = [&](const std::string& path, const std::string& bytes) {
        auto found = start.find(path);
        return found != start.end() && found->second.bytes == bytes;
    };
    for (const auto& [path, file] : tree) {
        fs::path relative = path;
        if (relative.parent_path().string() != folder) continue;
        std::string name = relative.filename().string();
        std::string stem = name.substr(0, name.find_last_of('.'));
        fs::path beside = relative.parent_path();
        if (ends_with(name, ".exe")) {
            bool has_metadata = tree.count((beside / (stem + ".pelx")).string()) > 0;
            if (has_metadata && file.bytes != image && !old_bytes(path, file.bytes)) {
                return path + " beside its .pelx is " + std::to_string(file.bytes.size()) +
                       " bytes, neither the old file nor the whole image";
            }
            if (!has_metadata && file.bytes == image && !old_bytes(path, file.bytes)) {
                return path + " is the image without its .pelx";
            }
        } else if (ends_with(name, ".pelx") && tree.count((beside / (stem + ".exe")).string())) {
            auto new_file = clean.find(path);
            if (!old_bytes(path, file.bytes) &&
                !(new_file != clean.end() && new_file->second.bytes == file.bytes)) {
                return path + " beside its shim is neither the old file nor the new";
            }
        }
    }
    return "";
}

// The tree without the old images put aside that are the running shim's
// file (`running`, where a shim runs): they stay while it runs, by design.
TreeSeen without_running_aside(TreeSeen seen, const std::set<ino_t>& running) {
    std::erase_if(seen, [&](const auto& entry) {
        return fs::path(entry.first).filename().string().starts_with(".pelx-old-") &&
               running.count(entry.second.inode);
    });
    return seen;
}

// How `tree` differs from `clean` in its names, bytes and hard links; ""
// where it does not.
std::string difference(const TreeSeen& tree, const TreeSeen& clean) {
    std::string said;
    for (const auto& [path, file] : tree) {
        auto found = clean.find(path);
        if (found == clean.end()) {
            said += path + " is left; ";
        } else if (found->second.bytes != file.bytes) {
            said += path + " differs; ";
        }
    }
    for (const auto& [path, file] : clean) {
        if (!tree.count(path)) said += path + " is missing; ";
    }
    if (said.empty() && link_groups(tree) != link_groups(clean)) said = "the hard links differ";
    return said;
}

}  // namespace

std::string bin_maps_of(const std::vector<Package>& packages) {
    std::string maps;
    for (const Package& package : packages) {
        for (const auto& [command, target] : package.bins) {
            maps += package.name + "\t" + command + "\t" + target + "\n";
        }
    }
    return maps;
}

bool told_in_a_line(const std::string& output, const std::string& start, const std::string& folder,
                    const std::string& also) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(start) && line.find(also) != std::string::npos &&
            line.find(": cannot ") != std::string::npos && line.find(folder) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Ran run_on_the_host(const std::vector<std::string>& argv, const std::string& fault,
                    const fs::path& output) {
    pid_t child = fork();
    if (child == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
        if (fault.empty()) {
            unsetenv("PEL_FAULT_SEAM");
        } else {
            setenv("PEL_FAULT_SEAM", fault.c_str(), 1);
        }
        alarm(60);  // a run that hangs fails instead of holding the test
        std::vector<char*> words;
        for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, bytes_of(output)};
}

std::vector<Scenario> scenarios(bool windows) {
    const Package a{"a", {{"a", "cli.js"}, {"a-too", "cli.js"}}};
    const Package a_moved{"a", {{"a", "bin/moved.js"}, {"a-too", "cli.js"}}};
    const Package b{"b", {{"b", "cli.js"}}};
    const Package gone{"gone", {{"gone", "cli.js"}}};
    const Package added{"added", {{"added", "cli.js"}}};
    std::vector<Scenario> all;
    all.push_back({.name = "a first link", .packages = {a, b}});
    all.push_back({.name = "a re-link: a target changed, a package added and one removed",
                   .before = {a, b, gone},
                   .packages = {a_moved, added, b},
                   .prune = true});
    all.push_back({.name = "--copy", .packages = {a, b}, .copy = true});
    all.push_back({.name = "--global", .packages = {a, b}, .global = true});
    all.push_back({.name = "--replace-foreign over a foreign NAME.exe",
                   .before = {a},
                   .packages = {a, b},
                   .replace_foreign = true,
                   .foreign_command = "b"});
    if (windows) {
        // runner.exe: a program that runs until the sweep ends it (the layer
        // puts it there).
        const Package runner{"runner", {{"runner", "runner.exe"}}};
        all.push_back({.name = "a pruning re-link while a shim of the .bin runs",
                       .before = {a, b, gone, runner},
                       .packages = {a, b, runner},
                       .prune = true,
                       .shim_runs = true});
    }
    return all;
}

fs::path node_modules_of(const Scenario& scenario, const fs::path& root) {
    return scenario.global ? root / "prefix" / "node_modules" : root / "node_modules";
}

fs::path folder_of_shims(const Scenario& scenario, const fs::path& root) {
    return scenario.global ? root / "prefix" : root / "node_modules" / ".bin";
}

void write_packages(const Scenario& scenario, const fs::path& root,
                    const std::vector<Package>& packages) {
    fs::path node_modules = node_modules_of(scenario, root);
    fs::create_directories(node_modules);
    for (const fs::directory_entry& entry : fs::directory_iterator(node_modules)) {
        std::string name = entry.path().filename().string();
        bool kept = name.starts_with(".") ||
                    std::any_of(packages.begin(), packages.end(),
                                [&](const Package& package) { return package.name == name; });
        if (!kept) fs::remove_all(entry.path());
    }
    for (const Package& package : packages) {
        std::string bins;
        for (const auto& [command, target] : package.bins) {
            bins += (bins.empty() ? "" : ",") + ("\"" + command + "\":\"" + target + "\"");
            put(node_modules / package.name / target, "#!/usr/bin/env node\n");
        }
        put(node_modules / package.name / "package.json",
            "{\"name\":\"" + package.name + "\",\"bin\":{" + bins + "}}");
    }
}

void write_other_files(const Scenario& scenario, const fs::path& root) {
    fs::path folder = folder_of_shims(scenario, root);
    // Only into a folder that is there: a first link makes it.
    if (fs::exists(folder)) put(folder / "a.cmd", "@echo another package manager's own a.cmd\r\n");
    if (!scenario.foreign_command.empty()) {
        put(folder / (scenario.foreign_command + ".exe"), "MZ another program, not a shim");
    }
}

Figures sweep_scenario(const Layer& layer, const Scenario& scenario, const fs::path& work) {
    SCOPED_TRACE(layer.name + ", " + scenario.name);
    Figures figures;
    fs::remove_all(work);
    const fs::path start = work / "start", tree = work / "tree";
    const std::string folder = fs::relative(folder_of_shims(scenario, start), start).string();

    write_packages(scenario, start, scenario.before);
    if (!scenario.before.empty()) {
        Ran first = layer.run(scenario, start, scenario.before, "");
        EXPECT_EQ(first.status, 0) << first.output;
    }
    write_packages(scenario, start, scenario.packages);
    write_other_files(scenario, start);
    if (scenario.shim_runs) layer.start_running_shim(scenario, start);
    const TreeSeen start_seen = seen_below(start);
    // The file of the running shim, which every NAME.exe of the folder is.
    std::set<ino_t> running;
    for (const auto& [path, file] : start_seen) {
        if (scenario.shim_runs && fs::path(path).parent_path().string() == folder &&
            ends_with(path, ".exe")) {
            running.insert(file.inode);
        }
    }

    link_tree(start, tree);
    Ran clean = layer.run(scenario, tree, scenario.packages, "");
    EXPECT_EQ(clean.status, 0) << clean.output;
    const TreeSeen clean_seen = without_running_aside(seen_below(tree), running);
    // The shim ran: what the clean run pruned, an image of it, lies aside.
    EXPECT_TRUE(clean_seen.size() < seen_below(tree).size() || running.empty())
        << "no image of the running shim was put aside: did it run?";
    std::set<std::string> commands;
    add_commands(start_seen, folder, &commands);
    add_commands(clean_seen, folder, &commands);
    if (scenario.replace_foreign) commands.insert(scenario.foreign_command);

    for (uint64_t call = 1;; ++call) {
        bool taken_once = false;
        for (bool ends : {false, true}) {
            uint32_t error = layer.errors[(call - 1) % layer.errors.size()];
            std::string fault = ends ? "end:" + std::to_string(call)
                                     : "fail:" + std::to_string(call) + ":" + std::to_string(error);
            SCOPED_TRACE(fault);
            link_tree(start, tree);
            Ran ran = layer.run(scenario, tree, scenario.packages, fault);
            bool taken = ran.output.find("PEL_FAULT_SEAM: call " + std::to_string(call) + ",") !=
                         std::string::npos;
            if (!taken) {
                // Past the last call: the run made every call and none failed.
                EXPECT_FALSE(ends) << "the run that ended at a call did not reach it";
                EXPECT_EQ(ran.status, 0) << ran.output;
                break;
            }
            taken_once = true;
            ++(ends ? figures.ended_runs : figures.failed_runs);
            const TreeSeen after = seen_below(tree);

            // (a) Told: a failed call either failed nothing that the run
            // needed, or is told. (A run ended at a call tells nothing; what
            // status its end gives is the system's: Wine 10 has given 0 for
            // a process that ended itself.)
            if (!ends && ran.status == 0) {
                std::string missing;
                for (const auto& [path, file] : clean_seen) {
                    auto found = after.find(path);
                    if (found == after.end() || found->second.bytes != file.bytes) {
                        missing += path + " ";
                    }
                }
                ++figures.failed_unneeded;
                if (!missing.empty()) {
                    ++figures.untold;
                    ADD_FAILURE() << "the run ended 0 without " << missing << "\n" << ran.output;
                }
            } else if (!ends && !layer.failure_told(ran, folder_of_shims(scenario, tree))) {
                ++figures.untold;
                ADD_FAILURE() << "the failure is not told with its command and file:\n"
                              << ran.output;
            }
            // (b) No torn shim.
            std::string torn = torn_shim(after, folder, start_seen, clean_seen, layer.image);
            if (!torn.empty()) {
                ++figures.torn;
                ADD_FAILURE() << "a torn shim: " << torn << "\n" << ran.output;
            }
            // (c) Nothing that is not pelx's changes.
            std::string touched;
            for (const auto& [path, file] : start_seen) {
                if (is_pelx_file(path, folder, commands)) continue;
                auto found = after.find(path);
                if (found == after.end() || found->second.inode != file.inode ||
                    found->second.bytes != file.bytes) {
                    touched += path + " ";
                }
            }
            for (const auto& [path, file] : after) {
                if (!start_seen.count(path) && !is_pelx_file(path, folder, commands)) {
                    touched += path + " (new) ";
                }
            }
            if (!touched.empty()) {
                ++figures.untouched_changed;
                ADD_FAILURE() << "changed what is not pelx's: " << touched << "\n" << ran.output;
            }
            // (d) The next run repairs it all.
            Ran again = layer.run(scenario, tree, scenario.packages, "");
            EXPECT_EQ(again.status, 0) << again.output;
            std::string left =
                difference(without_running_aside(seen_below(tree), running), clean_seen);
            if (again.status != 0 || !left.empty()) {
                ++figures.unrepaired;
                ADD_FAILURE() << "the next run did not give the clean result: " << left << "\n"
                              << ran.output << again.output;
            }
        }
        if (!taken_once) {
            figures.calls = call - 1;
            break;
        }
    }
    if (scenario.shim_runs) layer.end_running_shim();
    std::cout << "fault sweep, " << layer.name << ", " << scenario.name << ": " << figures.calls
              << " calls, " << figures.failed_runs << " failed runs (" << figures.failed_unneeded
              << " of them ended 0, the call not needed) and " << figures.ended_runs
              << " ended runs; torn " << figures.torn << ", changed what is not pelx's "
              << figures.untouched_changed << ", untold " << figures.untold << ", unrepaired "
              << figures.unrepaired << "\n";
    EXPECT_GT(figures.calls, 0u) << "no call reached the seam: is this a seamed build?";
    return figures;
}

}  // namespace sweep
