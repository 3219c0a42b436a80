#include "link_files.h"

#include <algorithm>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include "wide_path.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* name_prefix = ".pelx-";

}  // namespace

std::string utf8_of_path(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool holds_bytes(const fs::path& path, const std::string& bytes) {
    std::string content, why;
    // One byte more than expected tells a longer file from an equal one.
    return read_head(path, bytes.size() + 1, &content, &why) && content == bytes;
}

fs::path unused_name_in(const fs::path& directory, const char* purpose) {
    static std::mt19937_64 numbers{std::random_device{}()};
    return directory / (std::string(name_prefix) + purpose + "-" + std::to_string(numbers()));
}

bool is_put_aside_name(const std::string& file_name) {
    std::string start = std::string(name_prefix) + "old-";
    if (file_name.size() <= start.size() || file_name.compare(0, start.size(), start) != 0) {
        return false;
    }
    // Only digits follow, so no shim (which has an extension) is taken for one.
    return file_name.find_first_not_of("0123456789", start.size()) == std::string::npos;
}

#ifndef _WIN32

fs::path path_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    // Not blocking, so that a FIFO in the way cannot hold the run.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file < 0) {
        *why = "cannot be opened: " + std::generic_category().message(errno);
        return false;
    }
    constexpr size_t piece = 16384;
    std::string content;
    int error = 0;
    while (content.size() < limit) {
        size_t start = content.size();
        size_t wanted = std::min(piece, limit - start);
        content.resize(start + wanted);
        ssize_t count = read(file, content.data() + start, wanted);
        content.resize(start + static_cast<size_t>(count > 0 ? count : 0));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) error = errno;
        // A regular file gives less than asked only at its end.
        if (count < 0 || static_cast<size_t>(count) < wanted) break;
    }
    close(file);
    if (error != 0) {
        *why = "cannot be read: " + std::generic_category().message(error);
        return false;
    }
    *bytes = std::move(content);
    return true;
}

bool write_new_file(const fs::path& path, const std::string& bytes, std::string* why) {
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0) {
        *why = std::generic_category().message(errno);
        return false;
    }
    int error = 0;
    for (size_t written = 0; error == 0 && written < bytes.size();) {
        ssize_t count = write(file, bytes.data() + written, bytes.size() - written);
        if (count >= 0) {
            written += static_cast<size_t>(count);
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (close(file) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(path.c_str());
        *why = std::generic_category().message(error);
        return false;
    }
    return true;
}

#else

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
    DWORD error = 0;
    for (size_t written = 0; error == 0 && written < bytes.size();) {
        DWORD count = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 20));
        if (WriteFile(file, bytes.data() + written, chunk, &count, nullptr)) {
            written += count;
        } else {
            error = GetLastError();
        }
    }
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error != 0) {
        DeleteFileW(path.c_str());
        *why = system_message(error);
        return false;
    }
    return true;
}

#endif

bool hard_link(const fs::path& existing, const fs::path& path) {
    std::error_code error;
    fs::create_hard_link(existing, path, error);
    return !error;
}

bool put_in_place(const fs::path& from, const fs::path& to, std::string* why) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return true;
    // A running image on Windows: rename it aside, then put the new one in.
    // Only a file is put aside; a directory in the way stays.
    std::error_code aside_error;
    if (!fs::is_regular_file(fs::symlink_status(to, aside_error))) {
        std::error_code ignored;
        fs::remove(from, ignored);
        *why = error.message();
        return false;
    }
    fs::path aside = unused_name_in(to.parent_path(), "old");
    fs::rename(to, aside, aside_error);
    if (!aside_error) {
        fs::rename(from, to, aside_error);
        if (!aside_error) {
            fs::remove(aside, aside_error);  // fails while it still runs
            return true;
        }
        std::error_code ignored;
        fs::rename(aside, to, ignored);
    }
    std::error_code ignored;
    fs::remove(from, ignored);
    *why = error.message();
    return false;
}

bool remove_file(const fs::path& path, std::string* why) {
    std::error_code error;
    fs::remove(path, error);
    if (error) *why = error.message();
    return !error;
}
