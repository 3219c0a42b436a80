#pragma once

// pelx write's one file, written whole. Only pelx writes it: the handlers
// it sets while the file is being written are the whole process's (a
// signal's on POSIX, the console's on Windows), which no library may set
// in the program of its caller. One source per system: posix/ and windows/
// beside this header.

#include <string>

// Writes a temporary file beside `path` and renames it over `path`, so that
// a reader (or a shim) sees the old file or the whole new one, never a part.
// The new file keeps the permission bits of the one it replaces (POSIX). A
// missing directory is made when `make_parents` is set and named in `why`
// otherwise; a directory, a symbolic link or any other file that is not a
// regular file at `path` is left alone (a rename would replace the link
// itself, not the file it names). The temporary file is removed on every
// failure, and when pelx is ended while it exists: by SIGINT, SIGTERM or
// SIGHUP on POSIX, by Ctrl+C, Ctrl+Break or the console's closing on Windows.
bool write_atomically(const std::string& path, const std::string& bytes, bool make_parents,
                      std::string* why);
