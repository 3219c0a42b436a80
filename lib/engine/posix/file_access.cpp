// The reading and the looking of the file layer on POSIX, in the order of
// file_access.h; the writing is in file_writes.cpp.

#include "lib/engine/file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/engine/posix/file_io.h"

namespace fs = std::filesystem;
using namespace posix_files;

// ---- Reading

bool read_file_start(const std::string& path, size_t limit, std::string* bytes,
                     std::optional<uint64_t>* size, std::string* why) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat status;
    if (fstat(file, &status) != 0 || S_ISDIR(status.st_mode)) {
        *why = S_ISDIR(status.st_mode) ? "it is a directory" : std::strerror(errno);
        close(file);
        return false;
    }
    int error = read_up_to(file, limit, false, bytes);
    close(file);
    if (error != 0) {
        *why = std::strerror(error);
        return false;
    }
    if (S_ISREG(status.st_mode)) *size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool posix_files::read_head_at(int directory, const char* path, size_t limit, std::string* bytes,
                               std::string* why) {
    // Not blocking, so that a FIFO in the way cannot hold the run.
    int file = openat(directory, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        *why = "cannot be opened: " + message_of(errno);
        return false;
    }
    int error = read_up_to(file, limit, true, bytes);
    close(file);
    if (error != 0) {
        *why = "cannot be read: " + message_of(error);
        return false;
    }
    return true;
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    return read_head_at(AT_FDCWD, path.c_str(), limit, bytes, why);
}

bool read_plain_head(const fs::path& directory, const std::string& relative, size_t limit,
                     std::string* bytes) {
    // openat2 refuses a link anywhere on the path (ELOOP) and one fstat tells
    // the file's type: four calls where a look at each part and a read take
    // five or more. A kernel without it (ENOSYS) or a filter that refuses it
    // leaves the look part by part.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS;
    fs::path path = directory / part_of_utf8(relative);
    int file = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (file < 0) return false;
    struct stat status;
    bool read = fstat(file, &status) == 0 && S_ISREG(status.st_mode) &&
                read_up_to(file, limit, true, bytes) == 0;
    close(file);
    return read;
}

// ---- Looking at a tree

bool directory_entries(const fs::path& directory, std::vector<ListedEntry>* entries,
                       std::string* why) {
    entries->clear();
    std::error_code error;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        // The entry keeps the type readdir gave, so these ask nothing more
        // of a file system that gives one.
        std::error_code ignored;
        fs::file_type type = entry->is_symlink(ignored)        ? fs::file_type::symlink
                             : entry->is_directory(ignored)    ? fs::file_type::directory
                             : entry->is_regular_file(ignored) ? fs::file_type::regular
                                                               : fs::file_type::unknown;
        entries->push_back(ListedEntry{entry->path(), type});
    }
    if (error) *why = error.message();
    return !error;
}

bool resolved_path(const fs::path& path, fs::path* resolved, std::string* why) {
    std::error_code error;
    *resolved = fs::canonical(path, error);
    if (error) *why = error.message();
    return !error;
}

namespace {

// The type of a status that std::filesystem gives with `error`: none, with
// the reason, where the path could not be looked at.
fs::file_type type_of(const fs::file_status& status, const std::error_code& error,
                      std::string* why) {
    if (error && status.type() != fs::file_type::not_found) {
        *why = error.message();
        return fs::file_type::none;
    }
    return status.type();
}

}  // namespace

fs::file_type target_type(const fs::path& path, std::string* why) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    return type_of(status, error, why);
}

fs::file_type link_type(const fs::path& path, std::string* why) {
    std::error_code error;
    fs::file_status status = fs::symlink_status(path, error);
    return type_of(status, error, why);
}

std::string name_key(const std::string& name) { return name; }

// ---- The environment

std::optional<fs::path> path_in_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}
