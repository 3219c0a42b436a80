#pragma once

// Small pieces of the texts that pelx, link's rules, the writer and the
// scripted process put together: quoting a word, comparing a file name's ending, and
// writing a number in hexadecimal. Hosted (std::string): never in the image.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/ascii_fold.h"

// A word of a message, quoted as pelx quotes what it was given: 'word'.
inline std::string in_quotes(std::string_view text) {
    std::string quoted = "'";
    quoted += text;
    return quoted += "'";
}

// The items as a sentence lists them: "a, b" and `last_separator` before the
// last one (" or " gives "a, b or c").
inline std::string listed(const std::vector<std::string>& items, std::string_view last_separator) {
    std::string text;
    for (size_t index = 0; index < items.size(); ++index) {
        if (index > 0) text += index + 1 == items.size() ? last_separator : std::string_view(", ");
        text += items[index];
    }
    return text;
}

// Whether two texts are equal when ASCII letters are compared without case,
// as Windows compares device names.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t index = 0; index < a.size(); ++index) {
        if (ascii_lower(a[index]) != ascii_lower(b[index])) return false;
    }
    return true;
}

// Whether `text` ends in `ending` (a file name in its extension), ASCII
// letters compared without case. `ending` is ASCII.
template <typename Unit>
bool ends_with_ignoring_case(std::basic_string_view<Unit> text, std::string_view ending) {
    if (text.size() < ending.size()) return false;
    std::basic_string_view<Unit> end = text.substr(text.size() - ending.size());
    for (size_t index = 0; index < ending.size(); ++index) {
        if (ascii_lower(end[index]) != static_cast<Unit>(ascii_lower(ending[index]))) return false;
    }
    return true;
}

inline bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
    return ends_with_ignoring_case<char>(text, ending);
}

inline bool ends_with_ignoring_case(std::u16string_view text, std::string_view ending) {
    return ends_with_ignoring_case<char16_t>(text, ending);
}

// The hexadecimal digits of `value`, at least `least_digits` of them.
inline std::string hex_digits(uint64_t value, int least_digits, bool lower_case) {
    char text[24];
    std::snprintf(text, sizeof text, lower_case ? "%0*llx" : "%0*llX", least_digits,
                  static_cast<unsigned long long>(value));
    return text;
}

// A number as pelx shows it, upper case after "0x": a unit or the flags with
// four digits ("0x0022", "0xAB36"), the magic with its three ("0xAB3").
inline std::string hex_of(uint64_t value, int least_digits) {
    return "0x" + hex_digits(value, least_digits, false);
}

// A UTF-16 unit as Unicode names a character: "U+001F".
inline std::string unit_name(char16_t unit) { return "U+" + hex_digits(unit, 4, false); }

// An argument of a system call as the scripted process records it: lower case,
// no digit more than it takes ("0x0", "0x120089").
inline std::string record_hex(uint64_t value) { return "0x" + hex_digits(value, 1, true); }

inline std::string record_hex(const void* pointer) {
    return record_hex(reinterpret_cast<uintptr_t>(pointer));
}
