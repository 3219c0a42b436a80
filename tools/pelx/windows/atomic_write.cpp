// pelx write's one file in pelx.exe (atomic_write.h).

#include "atomic_write.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "lib/engine/file_access.h"
#include "lib/engine/windows/file_io.h"
#include "lib/engine/windows/wide_path.h"
#include "src/format/metadata_layout.h"

namespace fs = std::filesystem;
using namespace windows_files;

namespace {

// Makes the directory holding `target` (a \\?\ path) and its missing
// parents, or names the missing one.
bool directory_is_there(const std::wstring& target, const std::string& path, bool make_parents,
                        std::string* why) {
    std::wstring directory = target.substr(0, target.find_last_of(L'\\'));
    if (GetFileAttributesW(directory.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!make_parents) {
        size_t given = path.find_last_of("/\\");
        *why = "the directory " + (given == std::string::npos ? "." : path.substr(0, given)) +
               " does not exist (--parents makes it)";
        return false;
    }
    if (make_directory_chain(directory, why)) return true;
    *why = "cannot make the directory: " + *why;
    return false;
}

// The temporary file write_atomically removes when the console's Ctrl+C,
// Ctrl+Break or closing ends pelx, while there is one. The handler runs on
// a thread of its own; the name is complete before `pending` is set. Its
// \\?\ path holds at most as many units as a UNICODE_STRING, then the NUL.
wchar_t pending_name[unicode_string_units + 1];
std::atomic<bool> pending{false};

BOOL WINAPI remove_pending(DWORD) {
    // The file is open with its removal shared, so it goes once pelx ends.
    if (pending.load()) DeleteFileW(pending_name);
    return FALSE;  // and then the system's own handling, which ends pelx
}

}  // namespace

bool write_atomically(const std::string& path, const std::string& bytes, bool make_parents,
                      std::string* why) {
    std::wstring target;
    if (!long_path_of(path, &target, why)) return false;
    DWORD existing = GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *why = existing & FILE_ATTRIBUTE_DIRECTORY
                   ? "it is a directory"
                   : "it is a symbolic link; pelx renames a new file into place, which would "
                     "replace the link, not the file it names: give that file's path";
        return false;
    }
    if (!directory_is_there(target, path, make_parents, why)) return false;
    SetConsoleCtrlHandler(remove_pending, TRUE);
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; is_exists_error(error) && attempt < 100; ++attempt) {
        temporary = temporary_beside(target, "tmp", true);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (error == 0 && temporary.size() < std::size(pending_name)) {
        std::copy(temporary.c_str(), temporary.c_str() + temporary.size() + 1, pending_name);
        pending.store(true);
    }
    if (error == 0) {
        error = write_all(file, bytes);
        // pelx write gives one file, which a user may rely on after a power cut.
        if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
        if (!CloseHandle(file) && error == 0) error = GetLastError();
        if (error != 0) DeleteFileW(temporary.c_str());
    }
    if (error == 0) {
        error = rename_over(temporary, target, MOVEFILE_WRITE_THROUGH, false);
        if (error != 0) DeleteFileW(temporary.c_str());
    }
    pending.store(false);
    SetConsoleCtrlHandler(remove_pending, FALSE);
    if (error != 0) {
        *why = system_message(error);
        return false;
    }
    return true;
}
