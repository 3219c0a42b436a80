// The reading, the looking and the environment of pelx.exe's file layer, in
// the order of file_access.h; the writing is in file_writes.cpp.

#include "lib/engine/file_access.h"

#include <windows.h>
#include <winternl.h>

#include <cstring>

#include "lib/engine/windows/file_io.h"
#include "lib/engine/windows/wide_path.h"
#include "src/common/ascii_fold.h"

namespace fs = std::filesystem;
using namespace windows_files;

namespace {

// The thread's last error, never "no error": a call that failed without
// setting one counts as not finding its path.
DWORD last_error() {
    DWORD code = GetLastError();
    return code != 0 ? code : ERROR_PATH_NOT_FOUND;
}

HANDLE open_existing(const fs::path& path, DWORD access) {
    // Backup semantics let a directory be opened too.
    return CreateFileW(long_form(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The path Windows gives for an open handle, links resolved, in the form
// that begins with \\?\. Wine's GetFinalPathNameByHandleW stops at 260
// characters; the object's own name, \??\ and the DOS path, serves there.
bool final_path_of(HANDLE handle, std::wstring* path) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD units =
            GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (units == 0) break;
        if (units < buffer.size()) {
            buffer.resize(units);
            *path = buffer;
            return true;
        }
        buffer.resize(units);
    }
    std::string name(sizeof(UNICODE_STRING) + 65536, '\0');
    ULONG length = 0;
    if (NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(1) /* ObjectNameInformation */,
                      name.data(), static_cast<ULONG>(name.size()), &length) < 0) {
        return false;
    }
    const UNICODE_STRING* object_name = reinterpret_cast<const UNICODE_STRING*>(name.data());
    std::wstring text(object_name->Buffer, object_name->Length / sizeof(wchar_t));
    if (text.rfind(L"\\??\\", 0) != 0) return false;
    *path = L"\\\\?\\" + text.substr(4);
    return true;
}

}  // namespace

// ---- Reading

bool read_file_start(const std::string& path, size_t limit, std::string* bytes,
                     std::optional<uint64_t>* size, std::string* why) {
    std::wstring long_path;
    if (!long_path_of(path, &long_path, why)) return false;
    HANDLE file = CreateFileW(long_path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    DWORD error = read_up_to(file, limit, false, bytes);
    LARGE_INTEGER file_size;
    bool sized = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &file_size);
    CloseHandle(file);
    if (error != 0) {
        *why = system_message(error);
        return false;
    }
    if (sized) *size = static_cast<uint64_t>(file_size.QuadPart);
    return true;
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    HANDLE file = open_existing(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot be opened: " + system_message(GetLastError());
        return false;
    }
    DWORD error = read_up_to(file, limit, true, bytes);
    CloseHandle(file);
    if (error != 0) *why = "cannot be read: " + system_message(error);
    return error == 0;
}

// No one call of Windows opens a file and refuses a reparse point on the way
// to it: the plan looks at each part.
bool read_plain_head(const fs::path&, const std::string&, size_t, std::string*) { return false; }

// ---- Looking at a tree

bool directory_entries(const fs::path& directory, std::vector<ListedEntry>* entries,
                       std::string* why) {
    entries->clear();
    WIN32_FIND_DATAW found;
    HANDLE search =
        FindFirstFileExW((long_form(directory) + L"\\*").c_str(), FindExInfoBasic, &found,
                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // Only a directory without even "." and ".." (a drive's root) has no entry.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
        *why = system_message(last_error());
        return false;
    }
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        DWORD attributes = found.dwFileAttributes;
        fs::file_type type = attributes & FILE_ATTRIBUTE_REPARSE_POINT ? fs::file_type::symlink
                             : attributes & FILE_ATTRIBUTE_DIRECTORY   ? fs::file_type::directory
                                                                       : fs::file_type::regular;
        entries->push_back(ListedEntry{directory / name, type});
    } while (FindNextFileW(search, &found));
    DWORD error = GetLastError();
    FindClose(search);
    if (error == ERROR_NO_MORE_FILES) return true;
    *why = system_message(error != 0 ? error : ERROR_PATH_NOT_FOUND);
    return false;
}

bool resolved_path(const fs::path& path, fs::path* resolved, std::string* why) {
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        *why = system_message(last_error());
        return false;
    }
    std::wstring final_path;
    bool found = final_path_of(handle, &final_path);
    if (!found) *why = system_message(last_error());
    CloseHandle(handle);
    if (!found) return false;
    // Back to the plain form the rest of the command compares.
    if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        *resolved = L"\\\\" + final_path.substr(8);
    } else if (final_path.rfind(L"\\\\?\\", 0) == 0) {
        *resolved = final_path.substr(4);
    } else {
        *resolved = final_path;
    }
    return true;
}

fs::file_type target_type(const fs::path& path, std::string* why) {
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        if (names_nothing(GetLastError())) return fs::file_type::not_found;
        *why = system_message(last_error());
        return fs::file_type::none;
    }
    // The basic information only: GetFileInformationByHandle asks for the
    // volume too, which costs Wine a call to its mount manager.
    FILE_BASIC_INFO information;
    bool known =
        GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information);
    if (!known) *why = system_message(last_error());
    CloseHandle(handle);
    if (!known) return fs::file_type::none;
    return information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory
                                                                 : fs::file_type::regular;
}

// A reparse point (a symbolic link, a junction, or what Wine makes of a
// symbolic link of the host) counts as a link.
fs::file_type link_type(const fs::path& path, std::string* why) {
    DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (names_nothing(GetLastError())) return fs::file_type::not_found;
        *why = system_message(last_error());
        return fs::file_type::none;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_type::symlink;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory
                                                 : fs::file_type::regular;
}

std::string name_key(const std::string& name) { return ascii_lowered(name); }

// ---- The environment

std::optional<fs::path> path_in_environment(const char* name) {
    std::wstring wide_name(name, name + std::strlen(name));  // the names pelx asks for are ASCII
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        DWORD units = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
        if (units == 0) return std::nullopt;
        if (units < value.size()) {
            value.resize(units);
            return fs::path(value);
        }
        value.resize(units);  // the size it needs, its terminator included
    }
}
