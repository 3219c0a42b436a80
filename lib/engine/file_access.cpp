// The parts of the file layer that are the same on every system, in the
// order of file_access.h.

#include "lib/engine/file_access.h"

#include <algorithm>
#include <random>

#include "src/format/metadata_layout.h"

namespace fs = std::filesystem;

namespace {

// What follows the last ".pelx-PURPOSE-" in a name of temporary_name, and
// whether that name starts with it (`at_start`): digits and dashes only, so
// that no shim (which has an extension) is taken for one.
bool named_for(const std::string& name, const char* purpose, bool at_start, std::string* rest) {
    std::string mark = std::string(".pelx-") + purpose + "-";
    size_t at = at_start ? (name.compare(0, mark.size(), mark) == 0 ? 0 : std::string::npos)
                         : name.rfind(mark);
    if (at == std::string::npos || name.size() == at + mark.size()) return false;
    *rest = name.substr(at + mark.size());
    return rest->find_first_not_of("0123456789-") == std::string::npos && (*rest)[0] != '-';
}

// An old image put aside while it ran: .pelx-old-PROCESS-NUMBER.
bool is_put_aside_name(const std::string& name) {
    std::string rest;
    return named_for(name, "old", true, &rest);
}

}  // namespace

fs::path path_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of_path(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path part_of_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end())).make_preferred();
}

fs::path folder_as_reached(const fs::path& folder) {
    fs::path whole = fs::absolute(folder).lexically_normal();
    return whole.filename().empty() ? whole.parent_path() : whole;  // a trailing separator
}

// ---- Reading

bool read_bin_metadata_file(const std::string& path, FileRead* read, std::string* why) {
    std::string bytes;
    std::optional<uint64_t> size;
    if (!read_file_start(path, metadata_read_limit_bytes + 1, &bytes, &size, why)) return false;
    read->longer = bytes.size() > metadata_read_limit_bytes;
    // What was read of a file that ended within the limit is its size too.
    read->size = size ? size : read->longer ? std::nullopt : std::optional<uint64_t>(bytes.size());
    bytes.resize(std::min<size_t>(bytes.size(), metadata_read_limit_bytes));
    read->bytes = std::move(bytes);
    return true;
}

// ---- Writing in a directory of shims

bool holds_bytes_in(const OpenDirectory& directory, const std::string& name,
                    const std::string& bytes) {
    std::string content, why;
    // One byte more than expected tells a longer file from an equal one.
    return read_head_in(directory, name, bytes.size() + 1, &content, &why) && content == bytes;
}

std::string temporary_name(const std::string& name, const char* purpose) {
    // The process names the writer; a random number keeps two names of one
    // run apart, of any of its threads, with nothing kept between calls (the
    // engine holds no state of its own): every caller creates the name anew
    // where it is taken.
    std::random_device random;
    uint64_t number = (uint64_t{random()} << 32) | random();
    return name + ".pelx-" + purpose + "-" + std::to_string(this_process_id()) + "-" +
           std::to_string(number);
}

bool is_stale_name(const std::string& name) {
    std::string rest;
    if (is_put_aside_name(name)) return true;  // removing it fails while it still runs
    if (!named_for(name, "tmp", false, &rest)) return false;
    size_t dash = rest.find('-');
    if (dash == std::string::npos || dash > 19) return false;
    return !process_is_running(std::stoull(rest.substr(0, dash)));
}
