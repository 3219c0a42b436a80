#pragma once

// The files pelx reads and writes, named by UTF-8 paths as the user gave them.
// Each gives false with the system's reason in `why` when it fails. The
// POSIX and the Windows forms live in file_access_posix.cpp and
// file_access_windows.cpp.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

bool read_file(const std::string& path, std::string* bytes, std::string* why);

// Writes a temporary file beside `path` and renames it over `path`, so that
// a reader (or a shim) sees the old file or the whole new one, never a part.
bool write_atomically(const std::string& path, const std::string& bytes, std::string* why);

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
