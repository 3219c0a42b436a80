#pragma once

// UTF-8 and UTF-16 for pelx.exe, and the path form its file operations use.

#include <string>

// Gives false for text that is not valid UTF-8 (or UTF-16: a lone surrogate).
bool wide_of_utf8(const std::string& text, std::wstring* wide);
bool utf8_of_wide(const std::wstring& wide, std::string* text);

// The absolute \\?\ form of `path` (\\?\UNC\server\share\... for a UNC
// path), which Windows takes at any length up to 32,767 units, where the
// plain form stops at 260 unless the system opts in. A path already in a
// \\?\ or \\.\ form is kept as it stands. Gives false, with the reason, when
// `path` cannot be made absolute.
bool long_path_of(const std::wstring& path, std::wstring* long_path, std::string* why);
// The same for a UTF-8 path, which fails too when the path is not UTF-8.
bool long_path_of(const std::string& path, std::wstring* long_path, std::string* why);

// The system's text for an error code of GetLastError, in one line.
std::string system_message(unsigned long error);
