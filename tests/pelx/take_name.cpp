// A stand-in for open(2), openat(2) and renameat2(2), loaded into pelx with
// LD_PRELOAD by one test and built for the tests alone: the first time pelx
// creates a file named PELX_TAKE_NAME, or renames a file it wrote to that
// name, another writer gets there first, between pelx's listing of the
// directory and its create, and leaves a file there: the bytes of the file
// PELX_TAKE_NAME_BYTES where it is set, else more bytes than pelx writes for
// any name. It tells so on standard error, so that the test knows the race
// was run.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

OpenAt real_openat() {
    static OpenAt real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
    return real;
}

// Takes `path` in `directory` for another writer, the first time it is the
// name asked for.
void take_if_asked(int directory, const char* path) {
    static bool taken = false;
    const char* name = std::getenv("PELX_TAKE_NAME");
    const char* slash = std::strrchr(path, '/');
    if (taken || name == nullptr || std::strcmp(slash == nullptr ? path : slash + 1, name) != 0) {
        return;
    }
    taken = true;
    char other[4096];
    ssize_t size = sizeof other / 16;
    std::memset(other, 'x', size);
    if (const char* bytes = std::getenv("PELX_TAKE_NAME_BYTES")) {
        int from = real_openat()(AT_FDCWD, bytes, O_RDONLY | O_CLOEXEC, 0);
        size = from < 0 ? -1 : read(from, other, sizeof other);
        if (size < 0 || size == sizeof other || close(from) != 0) _exit(125);
    }
    int file = real_openat()(directory, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0 || write(file, other, size) != size || close(file) != 0) _exit(125);
    const char said[] = "another writer took the name first\n";
    if (write(STDERR_FILENO, said, sizeof said - 1) < 0) _exit(125);
}

int open_in(int directory, const char* path, int flags, mode_t mode) {
    if ((flags & O_CREAT) != 0) take_if_asked(directory, path);
    return real_openat()(directory, path, flags, mode);
}

mode_t mode_of(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_in(AT_FDCWD, path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_of(flags, arguments);
    va_end(arguments);
    return open_in(directory, path, flags, mode);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned flags) {
    using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned);
    static RenameAt2 real = reinterpret_cast<RenameAt2>(dlsym(RTLD_NEXT, "renameat2"));
    take_if_asked(to_directory, to);
    return real(from_directory, from, to_directory, to, flags);
}

// The same calls by their other names, which a build with 64-bit offsets uses.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

}  // extern "C"
