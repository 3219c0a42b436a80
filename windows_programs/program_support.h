#pragma once

// Small pieces shared by the test and benchmark programs: text written to a
// handle in one piece, the escaped UTF-8 form in which they show UTF-16 text,
// decimal and fixed-point numbers, and the words of their own command line.

#include "windows_programs/win32.h"

// Bytes gathered for one WriteFile. The programs run once and write little,
// so one fixed buffer serves a whole run.
class Output {
public:
    void bytes(const char* data, size_t count) {
        for (size_t i = 0; i < count && used_ < sizeof(buffer_); ++i) buffer_[used_++] = data[i];
    }
    void byte(char value) { bytes(&value, 1); }
    void text(const char* ascii) {
        while (*ascii) byte(*ascii++);
    }
    void decimal(uint64_t value) {
        char digits[20];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) byte(digits[--count]);
    }

    // `value` in units of 1/10^`places`, right-aligned in `width` columns.
    void fixed(int64_t value, int places, int width) {
        char digits[24];
        int count = 0;
        uint64_t magnitude = static_cast<uint64_t>(value);
        if (value < 0) magnitude = 0 - magnitude;
        int place = 0;
        do {
            if (place == places && places > 0) digits[count++] = '.';
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
            ++place;
        } while (place <= places || magnitude != 0);
        if (value < 0) digits[count++] = '-';
        for (int pad = count; pad < width; ++pad) byte(' ');
        while (count > 0) byte(digits[--count]);
    }
    void column(const char* ascii, int width) {
        int count = 0;
        for (; ascii[count]; ++count) byte(ascii[count]);
        for (; count < width; ++count) byte(' ');
    }

    // UTF-16 text as UTF-8 on one line: a backslash is doubled, a unit below
    // U+0020 (tab, line feed and carriage return among them) is written as
    // \xNN and a lone surrogate as \uNNNN, each with upper-case hex digits.
    void escaped(const char16_t* units, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t unit = units[i];
            if (unit == u'\\') {
                text("\\\\");
            } else if (unit < 0x20) {
                text("\\x");
                hex(unit, 2);
            } else if (unit < 0x80) {
                byte(static_cast<char>(unit));
            } else if (unit < 0x800) {
                byte(static_cast<char>(0xC0 | unit >> 6));
                byte(static_cast<char>(0x80 | (unit & 0x3F)));
            } else if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
                       units[i + 1] < 0xE000) {
                uint32_t code_point = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00);
                byte(static_cast<char>(0xF0 | code_point >> 18));
                byte(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
                byte(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
                byte(static_cast<char>(0x80 | (code_point & 0x3F)));
            } else if (unit >= 0xD800 && unit < 0xE000) {
                text("\\u");
                hex(unit, 4);
            } else {
                byte(static_cast<char>(0xE0 | unit >> 12));
                byte(static_cast<char>(0x80 | (unit >> 6 & 0x3F)));
                byte(static_cast<char>(0x80 | (unit & 0x3F)));
            }
        }
    }

    // Bytes shown the same way, each byte taken as one unit below U+0100.
    void escaped_bytes(const uint8_t* data, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            char16_t unit = data[i];
            escaped(&unit, 1);
        }
    }

    void write_to(HANDLE handle) {
        DWORD written = 0;
        WriteFile(handle, buffer_, static_cast<DWORD>(used_), &written, nullptr);
        used_ = 0;
    }

private:
    void hex(uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            byte("0123456789ABCDEF"[value >> shift & 0xF]);
        }
    }

    char buffer_[65536];
    size_t used_ = 0;
};

inline size_t length_of(const char16_t* text) {
    size_t count = 0;
    while (text[count]) ++count;
    return count;
}

// A decimal number of at most 32 bits and nothing else.
inline bool parse_decimal(const char16_t* text, uint32_t* value) {
    uint64_t result = 0;
    if (*text == 0) return false;
    for (; *text; ++text) {
        if (*text < u'0' || *text > u'9') return false;
        result = result * 10 + (*text - u'0');
        if (result > 0xFFFFFFFFu) return false;
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

// The next word of a command line into `word` (NUL-terminated): words are
// separated by spaces or tabs, and a word may be held in double quotes. The
// programs are started with plain paths, so nothing more is understood.
inline bool next_word(const char16_t*& line, char16_t* word, size_t capacity) {
    while (*line == u' ' || *line == u'\t') ++line;
    if (*line == 0) return false;
    size_t count = 0;
    bool quoted = false;
    for (; *line; ++line) {
        if (*line == u'"') {
            quoted = !quoted;
            continue;
        }
        if (!quoted && (*line == u' ' || *line == u'\t')) break;
        if (count + 1 < capacity) word[count++] = *line;
    }
    word[count] = 0;
    return true;
}
