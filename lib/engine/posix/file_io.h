#pragma once

// What the two halves of the POSIX file layer (file_access.cpp, the
// reading and the looking; file_writes.cpp, the writing) and pelx write's
// file (tools/pelx/posix/atomic_write.cpp) use: the loops around read and
// write, the reason of an errno, and a new file under a temporary name.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace posix_files {

inline std::string message_of(int error) { return std::generic_category().message(error); }

// Gives 0, or the errno of the write that failed.
inline int write_all(int file, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        ssize_t count = write(file, bytes.data() + written, bytes.size() - written);
        if (count >= 0) {
            written += static_cast<size_t>(count);
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// The one read loop: up to `limit` bytes from the start of `file`, until the
// file ends, or with `short_read_ends` at the first read that gives less
// than asked, as a regular file does only at its end (a FIFO does it between
// writes). Gives 0, or the errno of the read that failed.
inline int read_up_to(int file, size_t limit, bool short_read_ends, std::string* bytes) {
    constexpr size_t piece = 65536;
    bytes->clear();
    while (bytes->size() < limit) {
        size_t start = bytes->size();
        size_t wanted = std::min(piece, limit - start);
        bytes->resize(start + wanted);
        ssize_t count = read(file, bytes->data() + start, wanted);
        bytes->resize(start + static_cast<size_t>(count > 0 ? count : 0));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0 || (short_read_ends && static_cast<size_t>(count) < wanted)) break;
    }
    return 0;
}

// read_head of `path`, relative to the open directory `directory` when it is
// not absolute (AT_FDCWD: the working directory); in file_access.cpp.
bool read_head_at(int directory, const char* path, size_t limit, std::string* bytes,
                  std::string* why);

// Opens a new file under a temporary name beside `path` (temporary_name's,
// for a file being written in its place), tried until a name is free; a
// relative `path` is taken from the open directory `at` (AT_FDCWD: the
// working directory). Gives the descriptor, or -1 with errno set, and the
// name in `name`, as `path` is given. In file_writes.cpp.
int open_temporary(int at, const std::filesystem::path& path, mode_t mode,
                   std::filesystem::path* name);

}  // namespace posix_files
