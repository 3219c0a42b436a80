/*
 * Reads, writes and looks up files through POSIX calls and std::filesystem. The readers and
 * writers give false with the system's reason in `why`, while the lookups report through an
 * error_code. Both writers send their bytes through write_all and remove the file they made when a
 * later step fails. An errno is saved before any cleanup call, which could overwrite it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "file_access.h"

namespace fs = std::filesystem;

namespace {

// Gives 0, or the errno of the write that failed.
int write_all(int file, const std::string& bytes) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10
    // bytes with 4 taken, the next call offers the last 6. One interrupted by a signal (EINTR) is
    // tried again from the same place.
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

}  // namespace

bool read_file(const std::string& path, std::string* bytes, std::string* why) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    std::string content;
    char chunk[65536];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, count);
    bool failed = std::ferror(file);
    // Read before fclose, which may set errno itself.
    if (failed) *why = std::strerror(errno);
    std::fclose(file);
    *bytes = std::move(content);
    // What was read before a failure is handed over too, so only this result tells whether `bytes`
    // is the whole file.
    return !failed;
}

bool write_atomically(const std::string& path, const std::string& bytes, std::string* why) {
    // Beside the target, since a rename works only within one file system. mkstemp fills in the
    // six X's in place, so the string then holds the real name.
    std::string temporary = path + ".XXXXXX";
    int file = mkstemp(temporary.data());
    if (file < 0) {
        *why = std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; give it the mode a new file gets.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old one is put back at once. With a mask of
    // 022 the file gets 0666 & ~022 = 0644.
    umask(mask);
    int error = fchmod(file, 0666 & ~mask) == 0 ? 0 : errno;
    if (error == 0) error = write_all(file, bytes);
    // Before the rename, so that `path` does not come to name data that has not reached the disk.
    if (error == 0 && fsync(file) != 0) error = errno;
    // close stands first in the condition so that it runs in every case; an earlier error is kept
    // over its own.
    if (close(file) != 0 && error == 0) error = errno;
    // The last step: until it succeeds, whatever stood at `path` is untouched.
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        *why = std::strerror(error);
        return false;
    }
    return true;
}

// Goes through u8string so that the path takes the bytes as UTF-8, whatever the locale.
fs::path path_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    // Not blocking, so that a FIFO in the way cannot hold the run.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        *why = "cannot be opened: " + std::generic_category().message(errno);
        return false;
    }
    constexpr size_t piece = 16384;
    std::string content;
    int error = 0;
    while (content.size() < limit) {
        size_t start = content.size();
        size_t wanted = std::min(piece, limit - start);
        // Grown for the read, then cut back to what arrived. A limit of 20,000 asks for 16,384
        // bytes and then 3,616, so `limit` is not exceeded.
        content.resize(start + wanted);
        ssize_t count = read(file, content.data() + start, wanted);
        content.resize(start + static_cast<size_t>(count > 0 ? count : 0));
        // The content is already back at its old length, so the same piece is asked for again.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) error = errno;
        // A regular file gives less than asked only at its end.
        if (count < 0 || static_cast<size_t>(count) < wanted) break;
    }
    close(file);
    if (error != 0) {
        *why = "cannot be read: " + std::generic_category().message(error);
        return false;
    }
    *bytes = std::move(content);
    return true;
}

bool write_new_file(const fs::path& path, const std::string& bytes, std::string* why) {
    // O_EXCL makes the call fail if anything is at `path`, a symbolic link included, so the unlink
    // below can only follow a file that was created here.
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) {
        *why = std::generic_category().message(errno);
        return false;
    }
    int error = write_all(file, bytes);
    if (close(file) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(path.c_str());
        *why = std::generic_category().message(error);
        return false;
    }
    return true;
}

std::vector<fs::path> directory_entries(const fs::path& directory, std::error_code& error) {
    std::vector<fs::path> entries;
    // Uses increment, because ++ would throw. After an error the entries found so far are still
    // returned, so the caller must look at `error` before taking the list as complete.
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        entries.push_back(entry->path());
    }
    return entries;
}

// canonical needs the whole path to exist; otherwise it sets `error` and gives an empty path.
fs::path resolved_path(const fs::path& path, std::error_code& error) {
    return fs::canonical(path, error);
}

fs::file_status target_status(const fs::path& path, std::error_code& error) {
    return fs::status(path, error);
}

// A link whose target is gone is still a symlink here, while target_status gives not_found for it.
fs::file_status link_status(const fs::path& path, std::error_code& error) {
    return fs::symlink_status(path, error);
}
