#pragma once

// The file operations of `pelx link` over std::filesystem: comparing,
// naming, linking, putting a finished file in place (also over a running
// image) and removing. What differs between POSIX and Windows (bounded reads,
// new files made exclusively, the path of a UTF-8 text) is in file_access.h.
// Paths are UTF-8 in this program's texts; path_of_utf8 (for a path the user
// gives), part_of_utf8 (for a name or a relative path inside the tree) and
// utf8_of_path cross over, so that the Windows build, whose narrow paths are
// in the ANSI code page, keeps every name intact.

#include <filesystem>
#include <string>

#include "file_access.h"

std::string utf8_of_path(const std::filesystem::path& path);

// A relative path of '/'-separated UTF-8 parts, with the separators Windows
// needs after a \\?\ prefix, where '/' is no separator.
std::filesystem::path part_of_utf8(const std::string& text);

// True when `path` holds exactly `bytes`; false when it differs, is missing
// or cannot be read.
bool holds_bytes(const std::filesystem::path& path, const std::string& bytes);

// A name in `directory` that no other file there has, for a file being
// written (`purpose` "tmp") or an old image put aside ("old").
std::filesystem::path unused_name_in(const std::filesystem::path& directory, const char* purpose);

// True for a name unused_name_in gives for an old image put aside.
bool is_put_aside_name(const std::string& file_name);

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
