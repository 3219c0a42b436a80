// pelx write's one file on POSIX (atomic_write.h).

#include "atomic_write.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "lib/engine/file_access.h"
#include "lib/engine/posix/file_io.h"

namespace fs = std::filesystem;
using namespace posix_files;

namespace {

// The temporary file that the signal handler removes, while there is one.
// The name is copied here whole before `pending` is set.
char pending_name[4096];
volatile sig_atomic_t pending = 0;
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_pending_and_end(int signal) {
    if (pending) unlink(pending_name);
    // Then the signal's own ending, as if it had come with no handler.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
}

// The signals held back while `pending` and the file it names change
// together, so that the handler never sees one without the other.
struct SignalsHeld {
    sigset_t saved;
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : cleanup_signals) sigaddset(&held, signal);
        sigprocmask(SIG_BLOCK, &held, &saved);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
};

// The directory part of `path` as given, "." for a bare name.
std::string directory_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes `directory` and any of its parents that are missing, as mkdir -p.
bool make_directory_chain(const std::string& directory, std::string* why) {
    struct stat status;
    if (stat(directory.c_str(), &status) == 0) return true;
    std::string parent = directory_of(directory);
    if (parent != directory && !make_directory_chain(parent, why)) return false;
    if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        *why = "cannot make the directory " + directory + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool directory_is_there(const std::string& path, bool make_parents, std::string* why) {
    std::string directory = directory_of(path);
    struct stat status;
    if (stat(directory.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        *why = directory + " is not a directory";
        return false;
    }
    if (errno != ENOENT) {
        *why = directory + ": " + std::strerror(errno);
        return false;
    }
    if (make_parents) return make_directory_chain(directory, why);
    *why = "the directory " + directory + " does not exist (--parents makes it)";
    return false;
}

}  // namespace

bool write_atomically(const std::string& path, const std::string& bytes, bool make_parents,
                      std::string* why) {
    struct stat existing;
    bool replaces = lstat(path.c_str(), &existing) == 0;
    if (replaces && !S_ISREG(existing.st_mode)) {
        *why = S_ISDIR(existing.st_mode)   ? "it is a directory"
               : S_ISLNK(existing.st_mode) ? "it is a symbolic link; pelx renames a new file into "
                                             "place, which would replace the link, not the file "
                                             "it names: give that file's path"
                                           : "it is not a regular file";
        return false;
    }
    if (!replaces && errno != ENOENT) {
        *why = std::strerror(errno);
        return false;
    }
    if (!directory_is_there(path, make_parents, why)) return false;
    if (path.size() + 64 > sizeof pending_name) {
        *why = "the path is too long";
        return false;
    }

    // A new file gets the mode a new file gets; a replaced one keeps its own.
    mode_t mode = 0666;
    if (replaces) mode = existing.st_mode & 07777;

    // A signal that pelx was started to ignore (nohup) stays ignored.
    struct sigaction handler = {}, saved[std::size(cleanup_signals)];
    handler.sa_handler = remove_pending_and_end;
    sigemptyset(&handler.sa_mask);
    for (size_t i = 0; i < std::size(cleanup_signals); ++i) {
        sigaction(cleanup_signals[i], nullptr, &saved[i]);
        if (saved[i].sa_handler != SIG_IGN) sigaction(cleanup_signals[i], &handler, nullptr);
    }
    int file = -1;
    {
        SignalsHeld held;
        fs::path temporary;
        file = open_temporary(AT_FDCWD, path_of_utf8(path), mode, &temporary);
        std::snprintf(pending_name, sizeof pending_name, "%s", temporary.c_str());
        pending = file >= 0;
    }
    int error = file >= 0 ? 0 : errno;
    // The umask applies at the open; the mode of the replaced file is kept whole.
    if (error == 0 && replaces && fchmod(file, mode) != 0) error = errno;
    if (error == 0) error = write_all(file, bytes);
    // pelx write gives one file, which a user may rely on after a power cut.
    if (error == 0 && fsync(file) != 0) error = errno;
    if (file >= 0 && close(file) != 0 && error == 0) error = errno;
    // A signal during the rename finds the name gone or still there, and
    // either way leaves nothing.
    if (error == 0 && std::rename(pending_name, path.c_str()) != 0) error = errno;
    if (error != 0 && pending) unlink(pending_name);
    pending = 0;
    for (size_t i = 0; i < std::size(cleanup_signals); ++i) {
        sigaction(cleanup_signals[i], &saved[i], nullptr);
    }
    if (error != 0) {
        *why = std::strerror(error);
        return false;
    }
    return true;
}
