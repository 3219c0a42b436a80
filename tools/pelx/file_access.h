#pragma once

// The files pelx reads and writes, named by UTF-8 paths as the user gave them.
// Each gives false with the system's reason in `why` when it fails. The
// POSIX and the Windows forms live in file_access_posix.cpp and
// file_access_windows.cpp.

#include <string>

bool read_file(const std::string& path, std::string* bytes, std::string* why);

// Writes a temporary file beside `path` and renames it over `path`, so that
// a reader (or a shim) sees the old file or the whole new one, never a part.
bool write_atomically(const std::string& path, const std::string& bytes, std::string* why);
