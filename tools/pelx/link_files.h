#pragma once

// The file operations of `pelx link`, the one place where POSIX and Windows
// differ: bounded reads, new files made exclusively, hard links, and putting
// a finished file in place, also over a running image. Everything else of
// the command goes through std::filesystem. Paths are UTF-8 in this
// program's texts; path_of_utf8 and utf8_of_path cross over, so that the
// Windows build, whose narrow paths are in the ANSI code page, keeps every
// name intact.

#include <filesystem>
#include <string>

std::filesystem::path path_of_utf8(const std::string& text);
std::string utf8_of_path(const std::filesystem::path& path);

// Reads at most `limit` bytes from the start of `path`.
bool read_head(const std::filesystem::path& path, size_t limit, std::string* bytes,
               std::string* why);

// True when `path` holds exactly `bytes`; false when it differs, is missing
// or cannot be read.
bool holds_bytes(const std::filesystem::path& path, const std::string& bytes);

// A name in `directory` that no other file there has, for a file being
// written (`purpose` "tmp") or an old image put aside ("old").
std::filesystem::path unused_name_in(const std::filesystem::path& directory, const char* purpose);

// True for a name unused_name_in gives for an old image put aside.
bool is_put_aside_name(const std::string& file_name);

// Writes `bytes` to `path`, which must not exist yet.
bool write_new_file(const std::filesystem::path& path, const std::string& bytes, std::string* why);

// Makes `path` a second name of `existing`; false when the file system
// refuses hard links (or this one).
bool hard_link(const std::filesystem::path& existing, const std::filesystem::path& path);

// Puts the finished file `from` in place of `to`. Where `to` cannot be
// replaced because it is a running image (Windows allows renaming one, not
// overwriting or deleting it), `to` is renamed aside first and removed when
// it can be; what stays is removed by a later run through is_put_aside_name.
bool put_in_place(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::string* why);

// Removes `path` if it exists; gives false and why when that fails.
bool remove_file(const std::filesystem::path& path, std::string* why);
