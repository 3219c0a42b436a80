#pragma once

// UTF-16 units as the bytes of a file: each unit low byte first, as a bin
// metadata file and a command line handed to a Windows program hold them.

#include <cstdint>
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

// The units that `bytes` hold, each read low byte first; a last odd byte is
// left out.
inline std::u16string utf16le_units(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (size_t index = 0; index < units.size(); ++index) {
        units[index] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * index]) |
                                             static_cast<uint8_t>(bytes[2 * index + 1]) << 8);
    }
    return units;
}
