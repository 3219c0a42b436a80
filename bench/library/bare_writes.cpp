// The floor under the first link's rows of `make bench`: the least any
// writer of a tree's commands does into an empty .bin, and nothing else.
// For each command of BIN_MAPS it makes two new names: NAME.pelx, a new file
// of a fixed 64 bytes (no bin metadata is encoded, no target is read), and
// NAME.exe, a hard link of one image (the first command's, written once). No
// name is looked for first, nothing is compared, nothing is reported. A
// writer of this layout that does its work cannot take less time than this
// on the same machine, in the same directory.
//
//     bare_writes BIN_MAPS BIN_DIR [THREADS] [whole]
//
// BIN_MAPS is the file that bench/link_bench.py writes (PACKAGE, COMMAND and
// PATH split by tabs); BIN_DIR must not exist. The commands are shared out
// over THREADS threads (by default as many as settle the shims of a first
// link in the link engine of this system). With `whole`, the first image is
// written as the link engine writes it, so that no name ever holds a part of
// it: under a temporary name, then renamed to its own where that is still
// free; the rows compare the two to show what that costs a first link.
// Prints one JSON document, the seconds of the writes and the commands
// written; ends 1 where a write fails. Built on the host and by mingw-w64
// from this one source; the image comes from the library.

#include <pel_shim.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bin_maps.h"
#include "lib/engine/on_threads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char metadata_bytes[64] =
    "the bytes of one command's bin metadata, of a size like theirs";

#ifdef _WIN32
using Name = std::wstring;

struct BinDir {
    std::wstring path;
};

Name name_of(const std::string& utf8) {
    std::wstring wide(utf8.size(), L'\0');
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    wide.data(), static_cast<int>(wide.size()));
    wide.resize(units > 0 ? units : 0);
    return wide;
}

bool make_bin_dir(const char* path, BinDir* dir) {
    dir->path = name_of(path);
    return CreateDirectoryW(dir->path.c_str(), nullptr) != 0;
}

bool write_new(const BinDir& dir, const Name& name, const void* bytes, size_t size) {
    HANDLE file = CreateFileW((dir.path + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool whole =
        WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) != 0 && written == size;
    return CloseHandle(file) != 0 && whole;
}

bool hard_link(const BinDir& dir, const Name& existing, const Name& name) {
    return CreateHardLinkW((dir.path + L"\\" + name).c_str(), (dir.path + L"\\" + existing).c_str(),
                           nullptr) != 0;
}

bool rename_new(const BinDir& dir, const Name& from, const Name& to) {
    return MoveFileExW((dir.path + L"\\" + from).c_str(), (dir.path + L"\\" + to).c_str(), 0) != 0;
}
#else
using Name = std::string;

struct BinDir {
    int fd = -1;
};

Name name_of(const std::string& utf8) { return utf8; }

bool make_bin_dir(const char* path, BinDir* dir) {
    if (mkdir(path, 0777) != 0) return false;
    dir->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir->fd >= 0;
}

bool write_new(const BinDir& dir, const Name& name, const void* bytes, size_t size) {
    int file = openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) return false;
    bool whole = write(file, bytes, size) == static_cast<ssize_t>(size);
    return close(file) == 0 && whole;
}

bool hard_link(const BinDir& dir, const Name& existing, const Name& name) {
    return linkat(dir.fd, existing.c_str(), dir.fd, name.c_str(), 0) == 0;
}

bool rename_new(const BinDir& dir, const Name& from, const Name& to) {
    return renameat2(dir.fd, from.c_str(), dir.fd, to.c_str(), RENAME_NOREPLACE) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    int threads = static_cast<int>(new_shim_threads);
    bool whole = false;
    for (int at = 3; at < argc; ++at) {
        if (std::string(argv[at]) == "whole") {
            whole = true;
        } else {
            threads = std::atoi(argv[at]);
        }
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: bare_writes BIN_MAPS BIN_DIR [THREADS] [whole]\n");
        return 2;
    }
    std::vector<BinMapLine> commands;
    const unsigned char* image = nullptr;
    size_t image_size = 0;
    if (threads < 1 || !read_bin_map_lines(argv[1], &commands) ||
        pel_shim_image(PEL_SHIM_MACHINE_X64, &image, &image_size) != PEL_SHIM_OK) {
        std::fprintf(stderr, "bare_writes: no threads, no commands in %s, or no image\n", argv[1]);
        return 1;
    }
    std::vector<Name> pelx_names, exe_names;
    for (const BinMapLine& command : commands) {
        pelx_names.push_back(name_of(command.command + ".pelx"));
        exe_names.push_back(name_of(command.command + ".exe"));
    }
    BinDir dir;
    std::atomic<bool> failed{false};

    auto started = std::chrono::steady_clock::now();
    const Name first_written = whole ? exe_names[0] + name_of(".pelx-tmp") : exe_names[0];
    if (!make_bin_dir(argv[2], &dir) || !write_new(dir, first_written, image, image_size) ||
        (whole && !rename_new(dir, first_written, exe_names[0]))) {
        std::fprintf(stderr, "bare_writes: cannot make %s and its first image\n", argv[2]);
        return 1;
    }
    std::vector<std::thread> workers;
    for (int worker = 0; worker < threads; ++worker) {
        workers.emplace_back([&, worker] {
            for (size_t at = worker; at < commands.size(); at += threads) {
                bool made = write_new(dir, pelx_names[at], metadata_bytes, sizeof metadata_bytes) &&
                            (at == 0 || hard_link(dir, exe_names[0], exe_names[at]));
                if (!made) failed = true;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;

    if (failed) {
        std::fprintf(stderr, "bare_writes: a write into %s failed\n", argv[2]);
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"commands\": %s}\n", taken.count(),
                std::to_string(commands.size()).c_str());
    return 0;
}
