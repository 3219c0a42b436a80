#pragma once

// What the pelx link tests share: a node_modules tree written by the test
// and linked by the built pelx, the files below a directory with their
// inodes and times, bin metadata read back by the shim's own decoder, and
// the .ps1 scripts of other package managers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "lib/scripted/scripted_process.h"
#include "lib/text/utf8.h"
#include "pelx_fixture.h"
#include "src/launch/bin_metadata.h"

namespace fs = std::filesystem;

inline const std::string fake_image = "MZ the shim image of the tests";

// Writes `bytes` at `path` below `root`, with the directories on the way.
inline void put(const fs::path& root, const std::string& path, const std::string& bytes) {
    fs::path file = root / path;
    fs::create_directories(file.parent_path());
    put_file(file.string(), bytes);
}

struct Tree {
    TempDir directory;
    fs::path node_modules = directory.path / "node_modules";
    fs::path shim = directory.path / "shim.exe";

    Tree() {
        fs::create_directories(node_modules);
        put_file(shim.string(), fake_image);
    }

    void add(const std::string& path, const std::string& bytes) { put(node_modules, path, bytes); }

    PelxResult link(std::vector<std::string> options = {}) {
        std::vector<std::string> words = {"link", node_modules.string(), "--shim", shim.string()};
        words.insert(words.end(), options.begin(), options.end());
        return run_cli(words);
    }

    nlohmann::json link_json(std::vector<std::string> options = {}) {
        options.push_back("--json");
        PelxResult result = link(options);
        EXPECT_NE(result.out, "") << "status " << result.status << ": " << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out);
        EXPECT_EQ(document["exit_status"], result.status);
        return document;
    }

    fs::path bin(const std::string& name) const { return node_modules / ".bin" / name; }

    // The names in .bin, sorted.
    std::vector<std::string> bin_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(node_modules / ".bin")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Every file below `root`, by path, with its bytes.
inline std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = file_bytes(entry.path().string());
        }
    }
    return files;
}

struct FileState {
    std::string bytes;
    ino_t inode;
    int64_t modified_ns;
};

inline std::map<std::string, FileState> states_below(const fs::path& root) {
    std::map<std::string, FileState> states;
    for (const auto& [path, bytes] : files_below(root)) {
        struct stat status;
        stat((root / path).c_str(), &status);
        states[path] = FileState{bytes, status.st_ino,
                                 status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    }
    return states;
}

inline bool operator==(const FileState& a, const FileState& b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.modified_ns == b.modified_ns;
}

// The outcome of one command in a document of `pelx link --json`.
inline const nlohmann::json* outcome_of(const nlohmann::json& document,
                                        const std::string& command) {
    for (const nlohmann::json& record : document["commands"]) {
        if (record["command"] == command) return &record;
    }
    return nullptr;
}

// A .pelx file as the shim's decoder reads it.
struct Decoded {
    bool accepted;
    std::u16string target;  // with its closing quote
    std::u16string interpreter;
    BinFlags flags;
};

inline Decoded decoded(const std::string& bytes) {
    constexpr uint32_t decoded_exit = 0x600D;
    std::vector<char16_t> units(bytes.size() / 2);
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    BinMetadata metadata{};
    ProcessScript scenario;
    ScriptedRun run = run_scripted_process(scenario, [&] {
        metadata = decode_bin_metadata(units.data(), units.size());
        RtlExitUserProcess(decoded_exit);
    });
    if (run.exit_code != decoded_exit) return Decoded{false, u"", u"", 0};
    return Decoded{true, std::u16string(metadata.target.units, metadata.target.count),
                   std::u16string(metadata.interpreter.units, metadata.interpreter.count),
                   metadata.flags};
}

inline Decoded decoded_file(const fs::path& path) { return decoded(file_bytes(path.string())); }

inline std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Each outcome of a run's document as the files of .bin show them after it:
// a command linked, changed or unchanged has its NAME.exe holding `image` and
// its NAME.pelx accepted by the shim with the record's target; a pruned one
// has neither. (Its names must be UTF-8, which the document keeps as they are.)
inline void expect_files_say(const nlohmann::json& document, const fs::path& node_modules,
                             const std::string& image = fake_image) {
    ASSERT_FALSE(document["dry_run"].get<bool>());
    for (const nlohmann::json& record : document["commands"]) {
        std::string outcome = record["outcome"];
        if (record["command"].is_null()) continue;
        std::string command = record["command"];
        SCOPED_TRACE("command '" + command + "', " + outcome);
        fs::path bin = node_modules / record["node_modules"].get<std::string>() / ".bin";
        fs::path exe = bin / (command + ".exe"), pelx = bin / (command + ".pelx");
        if (outcome == "pruned") {
            EXPECT_FALSE(fs::exists(exe));
            EXPECT_FALSE(fs::exists(pelx));
        } else if (outcome == "linked" || outcome == "changed" || outcome == "unchanged") {
            EXPECT_EQ(file_bytes(exe.string()), image);
            Decoded metadata = decoded_file(pelx);
            EXPECT_TRUE(metadata.accepted);
            std::u16string target;
            ASSERT_TRUE(utf16_of_utf8(record["target"].get<std::string>() + "\"", &target));
            EXPECT_EQ(metadata.target, target);
        }
    }
}

inline constexpr unsigned node = has_interpreter | interpreter_is_node;
inline const std::string env_node = "#!/usr/bin/env node\nconsole.log(1)\n";

// Scripts of the forms npm and pnpm write beside a command, for PowerShell:
// each runs the command's target as "$basedir/" and its path from .bin.
inline std::string npm_style_ps1(const std::string& target) {
    return "#!/usr/bin/env pwsh\n"
           "$basedir=Split-Path $MyInvocation.MyCommand.Definition -Parent\n"
           "$exe=\"\"\n"
           "if ($PSVersionTable.PSVersion -lt \"6.0\" -or $IsWindows) { $exe=\".exe\" }\n"
           "if (Test-Path \"$basedir/node$exe\") {\n"
           "  & \"$basedir/node$exe\"  \"$basedir/" +
           target +
           "\" $args\n"
           "} else {\n"
           "  & \"node$exe\"  \"$basedir/" +
           target +
           "\" $args\n"
           "}\n"
           "exit $LASTEXITCODE\n";
}

inline std::string pnpm_style_ps1(const std::string& target) {
    return "#!/usr/bin/env pwsh\n"
           "$basedir=Split-Path $MyInvocation.MyCommand.Definition -Parent\n"
           "$pathsep=\":\"\n"
           "$env_node_path=$env:NODE_PATH\n"
           "$new_node_path=\"C:\\proj\\node_modules\\.pnpm\\node_modules\"\n"
           "if ($PSVersionTable.PSVersion -lt \"6.0\" -or $IsWindows) { $pathsep=\";\" }\n"
           "$env:NODE_PATH=\"$new_node_path$pathsep$env_node_path\"\n"
           "& \"node$exe\"  \"$basedir\\" +
           target +
           "\" $args\n"
           "$env:NODE_PATH=$env_node_path\n"
           "exit $LASTEXITCODE\n";
}
