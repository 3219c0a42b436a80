#pragma once

#include <string>

// Gives true and the UTF-16 units of `text`, or false when `text` is not
// UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
bool utf16_of_utf8(const std::string& text, std::u16string* units);
