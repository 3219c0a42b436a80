#pragma once

// UTF-16 units as the bytes of a file: each unit low byte first, as a bin
// metadata file and a command line handed to a Windows program hold them.

#include <string>
#include <string_view>

inline std::string utf16le_bytes(std::u16string_view units) {
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}
