#include "file_access.h"

#include <windows.h>

#include <algorithm>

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

}  // namespace

bool read_file(const std::string& path, std::string* bytes, std::string* why) {
    std::wstring long_path;
    if (!long_path_of(path, &long_path, why)) return false;
    HANDLE file = CreateFileW(long_path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    std::string content;
    char chunk[65536];
    DWORD count;
    bool failed = false;
    while (!(failed = !ReadFile(file, chunk, sizeof chunk, &count, nullptr)) && count > 0) {
        content.append(chunk, count);
    }
    if (failed) *why = system_message(GetLastError());
    CloseHandle(file);
    *bytes = std::move(content);
    return !failed;
}

bool write_atomically(const std::string& path, const std::string& bytes, std::string* why) {
    std::wstring target;
    if (!long_path_of(path, &target, why)) return false;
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

// Every path in the long form, so that a tree deeper than 260 units works
// without the system's opt-in; a text that is no UTF-8 path stays as it is
// and fails where it is used.
fs::path path_of_utf8(const std::string& text) {
    std::wstring long_path;
    std::string why;
    if (!text.empty() && long_path_of(text, &long_path, &why)) return fs::path(long_path);
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    DWORD error = write_all(file, bytes);
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error != 0) {
        DeleteFileW(path.c_str());
        *why = system_message(error);
        return false;
    }
    return true;
}
