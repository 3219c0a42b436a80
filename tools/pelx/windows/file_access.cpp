#include "file_access.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "format/metadata_rules.h"
#include "wide_path.h"

namespace fs = std::filesystem;

namespace {

// Gives 0, or the error of the write that failed.
DWORD write_all(HANDLE file, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        DWORD count = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 20));
        if (!WriteFile(file, bytes.data() + written, chunk, &count, nullptr)) return GetLastError();
        written += count;
    }
    return 0;
}

// The thread's last error, never "no error": a call that failed without
// setting one counts as not finding its path.
std::error_code last_error() {
    DWORD code = GetLastError();
    return std::error_code(static_cast<int>(code != 0 ? code : ERROR_PATH_NOT_FOUND),
                           std::system_category());
}

// A path that names nothing, as against one that cannot be looked at.
bool names_nothing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// The \\?\ form of `path`, or "" when it has none (GetFullPathNameW refused
// it); the operation given "" then fails as for a missing file.
std::wstring long_form(const fs::path& path) {
    std::wstring long_path;
    std::string ignored;
    return long_path_of(path.native(), &long_path, &ignored) ? long_path : std::wstring();
}

HANDLE open_existing(const fs::path& path, DWORD access) {
    // Backup semantics let a directory be opened too.
    return CreateFileW(long_form(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

bool read_bin_metadata_file(const std::string& path, FileRead* read, std::string* why) {
    std::wstring long_path;
    if (!long_path_of(path, &long_path, why)) return false;
    HANDLE file = CreateFileW(long_path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    constexpr DWORD wanted = metadata_read_limit_bytes + 1;
    std::string bytes(wanted, '\0');
    DWORD total = 0, count = 0;
    bool failed = false;
    while (total < wanted &&
           !(failed = !ReadFile(file, bytes.data() + total, wanted - total, &count, nullptr)) &&
           count > 0) {
        total += count;
    }
    if (failed) *why = system_message(GetLastError());
    LARGE_INTEGER size;
    bool sized = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (failed) return false;
    read->longer = total > metadata_read_limit_bytes;
    bytes.resize(read->longer ? metadata_read_limit_bytes : total);
    read->bytes = std::move(bytes);
    if (sized) {
        read->size = static_cast<uint64_t>(size.QuadPart);
    } else if (!read->longer) {
        read->size = total;
    }
    return true;
}

namespace {

// Makes the directory holding `target` (a \\?\ path) and its missing
// parents, or names the missing one.
bool directory_is_there(const std::wstring& target, const std::string& path, bool make_parents,
                        std::string* why) {
    size_t slash = target.find_last_of(L'\\');
    std::wstring directory = target.substr(0, slash);
    DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return true;
    if (!make_parents) {
        size_t given = path.find_last_of("/\\");
        *why = "the directory " + (given == std::string::npos ? "." : path.substr(0, given)) +
               " does not exist (--parents makes it)";
        return false;
    }
    // Each component after the \\?\ prefix and the drive or share, in turn.
    for (size_t at = directory.find(L'\\', 7); at != std::wstring::npos;
         at = directory.find(L'\\', at + 1)) {
        CreateDirectoryW(directory.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = "cannot make the directory: " + system_message(GetLastError());
        return false;
    }
    return true;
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
    // A name of its own beside the target: the process and a counter, tried
    // until one is free.
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(GetTickCount() + attempt);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE &&
            (GetLastError() != ERROR_FILE_EXISTS || attempt == 100)) {
            *why = system_message(GetLastError());
            return false;
        }
    }
    DWORD error = write_all(file, bytes);
    if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error == 0 && !MoveFileExW(temporary.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temporary.c_str());
        *why = system_message(error);
        return false;
    }
    return true;
}

// The plain form, which std::filesystem takes apart; each call to the system
// below gets it in the \\?\ form.
fs::path path_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    HANDLE file = open_existing(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot be opened: " + system_message(GetLastError());
        return false;
    }
    constexpr size_t piece = 16384;
    std::string content;
    bool failed = false;
    while (content.size() < limit) {
        size_t start = content.size();
        DWORD wanted = static_cast<DWORD>(std::min(piece, limit - start));
        DWORD count = 0;
        content.resize(start + wanted);
        failed = !ReadFile(file, content.data() + start, wanted, &count, nullptr);
        content.resize(start + count);
        if (failed || count < wanted) break;
    }
    if (failed) *why = "cannot be read: " + system_message(GetLastError());
    CloseHandle(file);
    *bytes = std::move(content);
    return !failed;
}

bool write_new_file(const fs::path& path, const std::string& bytes, std::string* why) {
    std::wstring long_path = long_form(path);
    HANDLE file = CreateFileW(long_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    DWORD error = write_all(file, bytes);
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error != 0) {
        DeleteFileW(long_path.c_str());
        *why = system_message(error);
        return false;
    }
    return true;
}

std::vector<fs::path> directory_entries(const fs::path& directory, std::error_code& error) {
    std::vector<fs::path> entries;
    error.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((long_form(directory) + L"\\*").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // Only a directory without even "." and ".." (a drive's root) has no entry.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) error = last_error();
        return entries;
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") entries.push_back(directory / name);
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) error = last_error();
    FindClose(search);
    return entries;
}

fs::path resolved_path(const fs::path& path, std::error_code& error) {
    error.clear();
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    std::wstring final_path;
    bool found = final_path_of(handle, &final_path);
    if (!found) error = last_error();
    CloseHandle(handle);
    if (!found) return {};
    // Back to the plain form the rest of the command compares.
    if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + final_path.substr(8);
    if (final_path.rfind(L"\\\\?\\", 0) == 0) return final_path.substr(4);
    return final_path;
}

fs::file_status target_status(const fs::path& path, std::error_code& error) {
    error.clear();
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        if (names_nothing(GetLastError())) return fs::file_status(fs::file_type::not_found);
        error = last_error();
        return fs::file_status(fs::file_type::none);
    }
    // The basic information only: GetFileInformationByHandle asks for the
    // volume too, which costs Wine a call to its mount manager.
    FILE_BASIC_INFO information;
    bool known =
        GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information);
    if (!known) error = last_error();
    CloseHandle(handle);
    if (!known) return fs::file_status(fs::file_type::none);
    return fs::file_status(information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY
                               ? fs::file_type::directory
                               : fs::file_type::regular);
}

// A reparse point (a symbolic link, a junction, or what Wine makes of a
// symbolic link of the host) counts as a link.
fs::file_status link_status(const fs::path& path, std::error_code& error) {
    error.clear();
    DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (names_nothing(GetLastError())) return fs::file_status(fs::file_type::not_found);
        error = last_error();
        return fs::file_status(fs::file_type::none);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_status(fs::file_type::symlink);
    return fs::file_status(attributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory
                                                                 : fs::file_type::regular);
}
