// A stand-in for unlink(2) and unlinkat(2), loaded into pelx with LD_PRELOAD
// by one test and built for the tests alone: the first time pelx removes a
// file named as the first of PELX_REMOVE_FIRST (names split by ':'), another
// remover gets there first and removes each of those names in the same
// directory, as a second prune does. It tells so on standard error, so that
// the test knows the race was run.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using UnlinkAt = int (*)(int, const char*, int);

UnlinkAt real_unlinkat() {
    static UnlinkAt real = reinterpret_cast<UnlinkAt>(dlsym(RTLD_NEXT, "unlinkat"));
    return real;
}

void remove_first(int directory, const char* path) {
    static bool removed = false;
    const char* names = std::getenv("PELX_REMOVE_FIRST");
    if (removed || names == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    std::string folder(path, slash == nullptr ? 0 : slash + 1 - path), list = names;
    if (list.substr(0, list.find(':')) != (slash == nullptr ? path : slash + 1)) return;
    removed = true;
    for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(':', start), list.size());
        if (real_unlinkat()(directory, (folder + list.substr(start, end - start)).c_str(), 0) !=
            0) {
            _exit(125);
        }
        start = end + 1;
    }
    const char said[] = "another remover got there first\n";
    if (write(STDERR_FILENO, said, sizeof said - 1) < 0) _exit(125);
}

}  // namespace

extern "C" {

int unlink(const char* path) {
    remove_first(AT_FDCWD, path);
    return real_unlinkat()(AT_FDCWD, path, 0);
}

int unlinkat(int directory, const char* path, int flags) {
    remove_first(directory, path);
    return real_unlinkat()(directory, path, flags);
}

}  // extern "C"
