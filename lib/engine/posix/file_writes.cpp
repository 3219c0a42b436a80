// The writing of the file layer on POSIX, in the order of file_access.h:
// in a directory of shims, and pelx write's one file.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/fault_seam.h"
#include "engine/file_access.h"
#include "engine/posix/file_io.h"

namespace fs = std::filesystem;
using namespace posix_files;

namespace {

// The fault seam (engine/fault_seam.h), before each call of the writing in a
// directory of shims that changes the file system: false, with errno set to
// the seam's error, where the call is not to be made.
bool passes_seam(const char* call, const char* name) {
    uint32_t error = fault_at(call, name);
    if (error != 0) errno = static_cast<int>(error);
    return error == 0;
}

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

// Opens a new file under a temporary name beside `path`, tried until a name
// is free; gives the descriptor, or -1 with errno set.
int open_temporary(const fs::path& path, mode_t mode, fs::path* name) {
    for (int attempt = 0;; ++attempt) {
        *name = path;
        name->replace_filename(temporary_name(utf8_of_path(path.filename()), "tmp"));
        int file = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (file >= 0 || errno != EEXIST || attempt == 100) return file;
    }
}

}  // namespace

// ---- Writing in a directory of shims

OpenDirectory::~OpenDirectory() {
    if (handle != -1) close(static_cast<int>(handle));
}

LinkSource::~LinkSource() {}

namespace {

bool open_directory(const fs::path& directory, OpenDirectory* opened) {
    int handle = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return false;
    opened->path = directory;
    opened->handle = handle;
    return true;
}

}  // namespace

// The identity is the inode readdir gives, which is the file's own for every
// entry but a mount point, and a mount point is a directory.
bool list_directory(const fs::path& directory, OpenDirectory* opened,
                    std::vector<DirectoryEntry>* entries, std::string* why) {
    entries->clear();
    if (!open_directory(directory, opened)) {
        if (errno == ENOENT) return true;
        *why = message_of(errno);
        return false;
    }
    // The listing reads a descriptor of its own, which closedir closes.
    int listed = dup(static_cast<int>(opened->handle));
    DIR* stream = listed < 0 ? nullptr : fdopendir(listed);
    if (stream == nullptr) {
        *why = message_of(errno);
        if (listed >= 0) close(listed);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* found = readdir(stream);
        if (found == nullptr) break;
        std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        DirectoryEntry entry;
        entry.name = name;
        uint64_t inode = found->d_ino;
        entry.regular = found->d_type == DT_REG;
        // A file system that gives no type in its listing is asked for it.
        struct stat status;
        if (found->d_type == DT_UNKNOWN && fstatat(static_cast<int>(opened->handle), found->d_name,
                                                   &status, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.regular = S_ISREG(status.st_mode);
            inode = status.st_ino;
        }
        if (entry.regular) {
            entry.identity.emplace();
            std::memcpy(entry.identity->file.data(), &inode, sizeof inode);
        }
        entries->push_back(std::move(entry));
    }
    int error = errno;
    closedir(stream);
    if (error != 0) *why = message_of(error);
    return error == 0;
}

bool make_directories(const fs::path& directory, OpenDirectory* opened, std::string* why) {
    std::error_code error;
    if (!passes_seam("mkdir", directory.c_str())) {
        *why = message_of(errno);
        return false;
    }
    fs::create_directories(directory, error);
    if (error) {
        *why = error.message();
        return false;
    }
    if (open_directory(directory, opened)) return true;
    *why = message_of(errno);
    return false;
}

bool read_head_in(const OpenDirectory& directory, const std::string& name, size_t limit,
                  std::string* bytes, std::string* why) {
    return read_head_at(static_cast<int>(directory.handle), name.c_str(), limit, bytes, why);
}

namespace {

// Where a hard link fails because none can be made here (a file system
// without them, a file of too many links, one the system protects) or its
// file is gone, a copy takes its place; any other failure (a full disk, an
// I/O error) would fail the copy too, and is the write's own.
bool makes_no_link(int error) {
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP ||
           error == ENOSYS || error == ENOENT;
}

// Renames `from` to the free name `to`, both in the directory `at`, never
// over a file another writer put there meanwhile. A file system that renames
// only over what is there (NFS) is looked at first. Gives 0, EEXIST or the
// errno.
int rename_to_free_name(int at, const char* from, const char* to) {
    if (!passes_seam("rename", to)) return errno;
    if (renameat2(at, from, at, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat status;
    if (fstatat(at, to, &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(at, from, at, to) == 0 ? 0 : errno;
}

}  // namespace

Created create_new_in(const OpenDirectory& directory, const std::string& name,
                      const std::string& bytes, bool whole, std::string* why) {
    int at = static_cast<int>(directory.handle);
    std::string written = name;
    int file = -1;
    for (int attempt = 0; attempt <= 100; ++attempt) {
        if (whole) written = temporary_name(name, "tmp");
        file = passes_seam("create", written.c_str())
                   ? openat(at, written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)
                   : -1;
        if (file >= 0 || errno != EEXIST || !whole) break;
    }
    if (file < 0) {
        if (errno == EEXIST && !whole) return Created::exists;
        *why = message_of(errno);
        return Created::failed;
    }
    int error = passes_seam("write", written.c_str()) ? write_all(file, bytes) : errno;
    if (close(file) != 0 && error == 0) error = errno;
    if (error == 0 && whole) error = rename_to_free_name(at, written.c_str(), name.c_str());
    if (error != 0 && passes_seam("remove", written.c_str())) unlinkat(at, written.c_str(), 0);
    if (error == EEXIST && whole) return Created::exists;
    if (error != 0) {
        *why = message_of(error);
        return Created::failed;
    }
    return Created::created;
}

// POSIX makes a link from a name: the source stays unopened.
Created make_hard_link_in(const OpenDirectory& directory, LinkSource*, const std::string& existing,
                          const std::string& name, std::string* why) {
    int at = static_cast<int>(directory.handle);
    if (passes_seam("link", name.c_str()) &&
        linkat(at, existing.c_str(), at, name.c_str(), 0) == 0) {
        return Created::created;
    }
    if (errno == EEXIST) return Created::exists;
    *why = message_of(errno);
    return makes_no_link(errno) ? Created::no_link : Created::failed;
}

bool replace_file(const fs::path& path, const std::string& bytes, const fs::path& link_from,
                  std::string* why) {
    fs::path temporary;
    bool linked = false;
    for (int attempt = 0; !link_from.empty() && !linked && attempt < 100; ++attempt) {
        temporary = path;
        temporary.replace_filename(temporary_name(utf8_of_path(path.filename()), "tmp"));
        linked = passes_seam("link", temporary.c_str()) &&
                 link(link_from.c_str(), temporary.c_str()) == 0;
        if (!linked && errno != EEXIST) break;
    }
    if (!link_from.empty() && !linked && !makes_no_link(errno)) {
        *why = message_of(errno);
        return false;
    }
    if (!linked) {
        int file =
            passes_seam("create", path.c_str()) ? open_temporary(path, 0666, &temporary) : -1;
        int error = file < 0                                  ? errno
                    : passes_seam("write", temporary.c_str()) ? write_all(file, bytes)
                                                              : errno;
        if (file >= 0 && close(file) != 0 && error == 0) error = errno;
        if (error != 0) {
            if (file >= 0 && passes_seam("remove", temporary.c_str())) unlink(temporary.c_str());
            *why = message_of(error);
            return false;
        }
    }
    // A directory in the way would take the file inside it; a link would be
    // replaced itself.
    struct stat status;
    if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (passes_seam("remove", temporary.c_str())) unlink(temporary.c_str());
        *why = S_ISDIR(status.st_mode) ? "it is a directory" : "it is not a regular file";
        return false;
    }
    if (!passes_seam("rename", path.c_str()) || std::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        if (passes_seam("remove", temporary.c_str())) unlink(temporary.c_str());
        *why = message_of(error);
        return false;
    }
    // Where `path` has become a name of the same file meanwhile (a concurrent
    // run linked it to the same image), rename does nothing and succeeds.
    if (linked && passes_seam("remove", temporary.c_str())) unlink(temporary.c_str());
    return true;
}

bool remove_file(const fs::path& path, std::string* why) {
    if ((passes_seam("remove", path.c_str()) && unlink(path.c_str()) == 0) || errno == ENOENT) {
        return true;
    }
    *why = message_of(errno);
    return false;
}

bool process_is_running(uint64_t id) {
    // EPERM: it runs, as another user's.
    return kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

uint64_t this_process_id() { return static_cast<uint64_t>(getpid()); }

// ---- pelx write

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
        file = open_temporary(path_of_utf8(path), mode, &temporary);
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
