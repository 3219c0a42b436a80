#pragma once

// The files pelx reads and writes, named by UTF-8 paths as the user gave them.
// Each gives false with the reason in `why` when it fails. The POSIX and the
// Windows forms live in file_access_posix.cpp and windows/file_access.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// What the shim would read of a file: no more than its first 65,540 bytes,
// and one byte more to tell that the file goes on, whatever the file is (a
// device, a FIFO, a file of gigabytes).
struct FileRead {
    std::string bytes;  // at most 65,540
    bool longer = false;
    // The whole file's size where it is known: a regular file's, or what was
    // read of a file that ended within the limit.
    std::optional<uint64_t> size;
};
bool read_bin_metadata_file(const std::string& path, FileRead* read, std::string* why);

// Writes a temporary file beside `path` and renames it over `path`, so that
// a reader (or a shim) sees the old file or the whole new one, never a part.
// The new file keeps the permission bits of the one it replaces. A missing
// directory is made when `make_parents` is set and named in `why` otherwise;
// a directory, a symbolic link or any other file that is not a regular file
// at `path` is left alone (a rename would replace the link itself, not the
// file it names). The temporary file is removed on every failure, and when
// SIGINT, SIGTERM or SIGHUP ends pelx while it exists.
bool write_atomically(const std::string& path, const std::string& bytes, bool make_parents,
                      std::string* why);

// For pelx link, which walks a tree with std::filesystem: the path of a
// UTF-8 text (on Windows the system gets each path in its \\?\ form, so that
// a tree deeper than 260 units works without the system's opt-in), a read of at most `limit` bytes
// from the start of a file (a FIFO in the way does not hold the run), and a
// new file that must not exist yet.
std::filesystem::path path_of_utf8(const std::string& text);
bool read_head(const std::filesystem::path& path, size_t limit, std::string* bytes,
               std::string* why);
bool write_new_file(const std::filesystem::path& path, const std::string& bytes, std::string* why);

// Looking at a tree, where std::filesystem of the Windows build falls short
// (it lists no directory deeper than 260 units, and sees neither a symbolic
// link nor a junction): the entries of a directory, each joined to it, in no
// order; a path made absolute with every link on the way resolved; and what
// a path is, following links (target_status) or not (link_status, which
// tells a link as file_type::symlink), not_found where nothing is. Each sets
// `error` when the system cannot tell.
std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& directory,
                                                     std::error_code& error);
std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error);
std::filesystem::file_status target_status(const std::filesystem::path& path,
                                           std::error_code& error);
std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error);
