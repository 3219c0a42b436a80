// The writing of the file layer on POSIX, in a directory of shims.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/engine/fault_seam.h"
#include "lib/engine/file_access.h"
#include "lib/engine/posix/file_io.h"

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

}  // namespace

int posix_files::open_temporary(int at, const fs::path& path, mode_t mode, fs::path* name) {
    for (int attempt = 0;; ++attempt) {
        *name = path;
        name->replace_filename(temporary_name(utf8_of_path(path.filename()), "tmp"));
        int file = openat(at, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (file >= 0 || errno != EEXIST || attempt == 100) return file;
    }
}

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
    fs::path written = name;
    int file = !passes_seam("create", name.c_str()) ? -1
               : whole                              ? open_temporary(at, name, 0666, &written)
                       : openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
        int file = passes_seam("create", path.c_str())
                       ? open_temporary(AT_FDCWD, path, 0666, &temporary)
                       : -1;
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
