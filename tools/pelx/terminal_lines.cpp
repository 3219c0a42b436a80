#include "terminal_lines.h"

#include <cstdint>
#include <string>

#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"

namespace {

bool shown_escaped(uint32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

// A backslash is itself, as Windows paths are full of them, but for one that
// a reader would take for the start of an escape: written before `u{` or
// `x{`, it is escaped itself (`\u{005C}`), so that every `\u{` and `\x{` on a
// line is an escape and the line still tells every name apart.
bool reads_as_escape(std::string_view text, size_t index) {
    std::string_view after = text.substr(index + 1, 2);
    return after == "u{" || after == "x{";
}

// A surrogate written as if it were a code point, as utf8_of writes a lone one:
// 0xED and two continuation bytes, the first from 0xA0.
bool is_encoded_surrogate(std::string_view text, size_t index, uint32_t* code_point) {
    if (text.size() - index < 3 || static_cast<unsigned char>(text[index]) != 0xED) return false;
    unsigned char second = static_cast<unsigned char>(text[index + 1]),
                  third = static_cast<unsigned char>(text[index + 2]);
    if (second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return false;
    *code_point = 0xD000 | (second & 0x3F) << 6 | (third & 0x3F);
    return true;
}

}  // namespace

void print_line(std::ostream& stream, std::string_view line) {
    std::string shown;
    shown.reserve(line.size() + 1);
    for (size_t index = 0; index < line.size();) {
        uint32_t code_point;
        size_t length = utf8_sequence_at(line, index, &code_point);
        bool escaped = length > 0 && (shown_escaped(code_point) ||
                                      (code_point == '\\' && reads_as_escape(line, index)));
        if (length == 0 && is_encoded_surrogate(line, index, &code_point)) {
            length = 3;
            escaped = true;
        }
        if (length == 0) {
            shown += "\\x{" + hex_digits(static_cast<unsigned char>(line[index]), 2, false) + "}";
            ++index;
        } else {
            shown += escaped ? "\\u{" + hex_digits(code_point, 4, false) + "}"
                             : std::string(line.substr(index, length));
            index += length;
        }
    }
    stream << shown << '\n';
}

const char* const lines_help =
    "In every line printed for a person, a control character (a tab or a line end\n"
    "in a name too), a bidirectional override or isolate and a lone surrogate\n"
    "appear as \\u{XXXX}, a byte that is no UTF-8 as \\x{HH}, and a backslash\n"
    "before u{ or x{ as \\u{005C}.";
