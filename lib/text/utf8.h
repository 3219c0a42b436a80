#pragma once

// UTF-8 on the host side, for the tools, the tests and the scripted
// process's records: the shim's UTF-16 texts shown as UTF-8, and UTF-8 from a command
// line read as UTF-16.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
inline bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// A surrogate pair becomes its code point; a lone surrogate is encoded as if
// it were a code point of its own (three bytes that strict UTF-8 refuses).
std::string utf8_of(const std::u16string& text);

// The length in bytes of the UTF-8 sequence that begins at `index` of `text`,
// with its code point; 0 where none does: a stray or missing continuation
// byte, an overlong form, an encoded surrogate, a value past U+10FFFF.
size_t utf8_sequence_at(std::string_view text, size_t index, uint32_t* code_point);

// Decodes UTF-8 into UTF-16; gives false for anything that is not UTF-8: a
// stray or missing continuation byte, an overlong form, an encoded
// surrogate, a value past U+10FFFF.
bool utf16_of_utf8(const std::string& text, std::u16string* units);
