#pragma once

// What the parts of pelx.exe's file layer (file_access.cpp, the reading and
// the looking; file_writes.cpp, the writing in a directory of shims;
// atomic_write.cpp, pelx write's one file) share: the \\?\ form of a path,
// the sharing of every open, the loops around ReadFile and WriteFile, and
// the temporary names and the rename that replaces a file.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "lib/engine/file_access.h"
#include "lib/engine/windows/wide_path.h"

namespace windows_files {

// Gives 0, or the error of the write that failed.
inline DWORD write_all(HANDLE file, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        DWORD count = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 20));
        if (!WriteFile(file, bytes.data() + written, chunk, &count, nullptr)) return GetLastError();
        written += count;
    }
    return 0;
}

// The one read loop: up to `limit` bytes from the start of `file`, until the
// file ends, or with `short_read_ends` at the first read that gives less
// than asked, as a disk file does only at its end. Gives 0, or the error of
// the read that failed.
inline DWORD read_up_to(HANDLE file, size_t limit, bool short_read_ends, std::string* bytes) {
    constexpr size_t piece = 65536;
    bytes->clear();
    while (bytes->size() < limit) {
        size_t start = bytes->size();
        DWORD wanted = static_cast<DWORD>(std::min(piece, limit - start));
        DWORD count = 0;
        bytes->resize(start + wanted);
        bool read = ReadFile(file, bytes->data() + start, wanted, &count, nullptr);
        bytes->resize(start + count);
        if (!read) return GetLastError();
        if (count == 0 || (short_read_ends && count < wanted)) break;
    }
    return 0;
}

// A path that names nothing, as against one that cannot be looked at.
inline bool names_nothing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// The \\?\ form of `path`, or "" when it has none (GetFullPathNameW refused
// it); the operation given "" then fails as for a missing file.
inline std::wstring long_form(const std::filesystem::path& path) {
    std::wstring long_path;
    std::string ignored;
    return long_path_of(path.native(), &long_path, &ignored) ? long_path : std::wstring();
}

// Any other program may read, replace or remove a file pelx has open: a
// concurrent run renames its own file over one pelx is still writing.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline bool is_exists_error(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The \\?\ path of a temporary name beside `path` (itself \\?\).
inline std::wstring temporary_beside(const std::wstring& path, const char* purpose,
                                     bool with_name) {
    size_t slash = path.find_last_of(L'\\');
    std::string name;
    utf8_of_wide(path.substr(slash + 1), &name);
    std::wstring temporary;
    wide_of_utf8(temporary_name(with_name ? name : "", purpose), &temporary);
    return path.substr(0, slash + 1) + temporary;
}

// Makes every missing directory of the \\?\ path `directory`; each part
// after the \\?\ prefix and the drive or share, in turn.
inline bool make_directory_chain(const std::wstring& directory, std::string* why) {
    if (GetFileAttributesW(directory.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    for (size_t at = directory.find(L'\\', 7); at != std::wstring::npos;
         at = directory.find(L'\\', at + 1)) {
        CreateDirectoryW(directory.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = system_message(GetLastError());
        return false;
    }
    return true;
}

// Renames `from` over `to` (both \\?\), with `flags` for MoveFileExW. A
// file another program holds open without sharing its removal (a virus
// scanner, an editor, a concurrent run between its create and its close) is
// waited for, five seconds by the clock; the last try is made once they
// have passed. (A count of tries would stretch with every slow try on a
// loaded machine.) With `put_aside`, a running image, which cannot be
// replaced but can be renamed, is renamed aside first and removed when it
// can be. Gives 0 or the error.
inline DWORD rename_over(const std::wstring& from, const std::wstring& to, DWORD flags,
                         bool put_aside) {
    constexpr DWORD pause_ms = 20;
    constexpr ULONGLONG held_wait_ms = 5000;
    const ULONGLONG deadline = GetTickCount64() + held_wait_ms;
    DWORD error = 0;
    for (bool last = false; !last;) {
        if (error != 0) Sleep(pause_ms);
        last = GetTickCount64() >= deadline;
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | flags)) return 0;
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
        if (!put_aside) continue;
        std::wstring aside = temporary_beside(to, "old", false);
        if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) continue;
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
            DeleteFileW(aside.c_str());  // fails while it still runs
            return 0;
        }
        error = GetLastError();
        MoveFileExW(aside.c_str(), to.c_str(), 0);
    }
    return error;
}

}  // namespace windows_files
