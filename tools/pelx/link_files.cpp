#include "link_files.h"

#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr const char* name_prefix = ".pelx-";

}  // namespace

std::string utf8_of_path(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path part_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).make_preferred();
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
