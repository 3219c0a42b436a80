/*
 * Converts text between UTF-16 and UTF-8, one code point at a time. Encoding accepts any units,
 * while decoding is strict: utf16_of_utf8 advances by the lengths utf8_sequence_at returns and
 * gives up at the first 0. Text with a lone surrogate therefore encodes but does not decode again.
 */
#include "lib/text/utf8.h"

#include <cstdint>

std::string utf8_of(const std::u16string& text) {
    std::string out;
    for (size_t index = 0; index < text.size(); ++index) {
        uint32_t code_point = text[index];
        if (is_high_surrogate(text[index]) && index + 1 < text.size() &&
            is_low_surrogate(text[index + 1])) {
            // The increment here consumes the low surrogate, and the loop's own then leaves the
            // pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (text[++index] - 0xDC00);
        }
        if (code_point < 0x80) {
            out += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
            out += static_cast<char>(0xC0 | (code_point >> 6));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            out += static_cast<char>(0xE0 | (code_point >> 12));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code_point >> 18));
            out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code_point & 0x3F));
        }
    }
    return out;
}

size_t utf8_sequence_at(std::string_view text, size_t index, uint32_t* code_point) {
    // Needs index < text.size(): this read is unchecked, and the subtraction below would wrap.
    unsigned char lead = static_cast<unsigned char>(text[index]);
    size_t length;
    if (lead < 0x80) {
        *code_point = lead;
        length = 1;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        *code_point = lead & 0x1F;
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        *code_point = lead & 0x0F;
        length = 3;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        *code_point = lead & 0x07;
        length = 4;
    } else {
        // Continuation bytes end here, as do 0xC0 and 0xC1, which could only begin overlong forms,
        // and 0xF5 upward, past U+10FFFF.
        return 0;
    }
    if (length > text.size() - index) return 0;
    for (size_t follower = 1; follower < length; ++follower) {
        unsigned char next = static_cast<unsigned char>(text[index + follower]);
        // By now *code_point holds a partial value, so it means nothing when 0 is returned.
        if ((next & 0xC0) != 0x80) return 0;
        *code_point = *code_point << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 3 && *code_point < 0x800) || (length == 4 && *code_point < 0x10000) ||
        *code_point > 0x10FFFF || (*code_point >= 0xD800 && *code_point < 0xE000)) {
        return 0;
    }
    return length;
}

bool utf16_of_utf8(const std::string& text, std::u16string* units) {
    std::u16string out;
    for (size_t index = 0; index < text.size();) {
        uint32_t code_point;
        size_t length = utf8_sequence_at(text, index, &code_point);
        // *units is assigned only once the whole text has decoded, so a failure leaves it
        // unchanged.
        if (length == 0) return false;
        if (code_point >= 0x10000) {
            // Leaves twenty bits, ten per surrogate: U+1F600 becomes 0xF600, split into D83D and
            // DE00.
            code_point -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code_point >> 10));
            out += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
        } else {
            out += static_cast<char16_t>(code_point);
        }
        index += length;
    }
    *units = std::move(out);
    return true;
}
