#pragma once

// Helpers for the pelx tests: a temporary directory per test, the built pelx
// run as a user runs it, and bin metadata from the project's writer, with
// single units changed to make corrupt files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/format/metadata_writer.h"
#include "lib/text/utf16le.h"

struct TempDir {
    std::filesystem::path path;

    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelx-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path); }

    std::string operator/(const std::string& name) const { return (path / name).string(); }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct PelxResult {
    int status;
    std::string out;
    std::string err;
};

inline std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void put_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the built pelx in `directory`, its output caught in two files there.
inline PelxResult run_binary(const TempDir& directory, const std::vector<std::string>& words) {
    std::string out_path = directory / ".out", err_path = directory / ".err";
    pid_t child = fork();
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(directory.path.c_str()) != 0) {
            _exit(127);
        }
        // A pelx that hangs is ended, and the test fails instead of waiting.
        alarm(120);
        std::vector<char*> argv{const_cast<char*>(PELX_BINARY)};
        for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        execv(PELX_BINARY, argv.data());
        _exit(127);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    PelxResult result{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, file_bytes(out_path),
                      file_bytes(err_path)};
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

// Runs the built pelx with `words` whose paths are absolute, its output
// caught in a directory of its own.
inline PelxResult run_cli(const std::vector<std::string>& words) {
    TempDir scratch;
    return run_binary(scratch, words);
}

// The typical bin metadata: node runs tool\cli.js, with the retry as pel.
inline MetadataSpec typical_spec() { return node_script_metadata(u"tool\\cli.js"); }

// The image path of the typical run's shim.
inline const std::string typical_image = "C:\\p\\node_modules\\X\\tool.exe";

// What show and explain print for a file the decoder refuses as invalid.
inline const std::string refused_invalid_at_decode =
    "refused:        metadata_invalid at stage 5 (decode_bin_metadata)\n"
    "message:        bin metadata is corrupt (validate)\n";

inline std::string with_unit(std::string bytes, size_t index, char16_t unit) {
    return bytes.replace(2 * index, 2, utf16le_bytes({&unit, 1}));
}
