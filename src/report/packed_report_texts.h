#pragma once

#include <stddef.h>
#include <stdint.h>

#include "src/report/report_texts.h"

// The texts as the image keeps them, about a third shorter: a unit
// below 0x80 stands for itself (every text is 7-bit ASCII, the build constants
// too), and a unit from 0x80 on starts a copy of text already unpacked, in two
// units 1LLLLLDD DDDDDDDD: length L + 3 (3 to 34 units), from D + 1 units back
// (1 to 1,024). The copy may overlap what it writes. Packed at compile time,
// taking at each place the longest copy there is.
constexpr size_t copy_shortest = 3;
constexpr size_t copy_longest = copy_shortest + 31;
constexpr size_t copy_farthest = 1024;

struct PackedReportTexts {
    char units[report_texts_length];
    size_t count;
};

constexpr PackedReportTexts pack_report_texts() {
    // A copy starts where the same two units stand as here: each place is
    // linked to the nearest earlier one with its two units (1 + its place;
    // 0 for none), so that a search looks at those places only.
    size_t earlier[report_texts_length] = {};
    size_t latest[128 * 128] = {};
    for (size_t at = 0; at + 1 < report_texts_length; ++at) {
        size_t pair = static_cast<size_t>(report_texts[at]) * 128 + report_texts[at + 1];
        earlier[at] = latest[pair];
        latest[pair] = at + 1;
    }
    PackedReportTexts packed = {};
    for (size_t at = 0; at < report_texts_length;) {
        size_t copy_length = 0;
        size_t copy_from = 0;
        for (size_t link = earlier[at]; link != 0 && at - (link - 1) <= copy_farthest;
             link = earlier[link - 1]) {
            size_t from = link - 1;
            size_t same = 0;
            while (same < copy_longest && at + same < report_texts_length &&
                   report_texts[from + same] == report_texts[at + same]) {
                ++same;
            }
            if (same > copy_length) {
                copy_length = same;
                copy_from = from;
            }
            if (same == copy_longest) break;
        }
        if (copy_length < copy_shortest) {
            packed.units[packed.count++] = report_texts[at++];
            continue;
        }
        size_t back = at - copy_from - 1;
        packed.units[packed.count++] =
            static_cast<char>(0x80 | (copy_length - copy_shortest) << 2 | back >> 8);
        packed.units[packed.count++] = static_cast<char>(back & 0xFF);
        at += copy_length;
    }
    return packed;
}

constexpr PackedReportTexts packed_with_room = pack_report_texts();

template <size_t count>
struct PackedUnits {
    char units[count];
};

constexpr PackedUnits<packed_with_room.count> trimmed_packed_texts() {
    PackedUnits<packed_with_room.count> trimmed = {};
    for (size_t at = 0; at < packed_with_room.count; ++at) {
        trimmed.units[at] = packed_with_room.units[at];
    }
    return trimmed;
}

constexpr PackedUnits<packed_with_room.count> packed_report_texts = trimmed_packed_texts();

// Unpacks every text into `texts`, report_texts_length units.
constexpr void unpack_report_texts(char* texts) {
    char* next = texts;
    for (size_t at = 0; at < sizeof packed_report_texts.units; ++at) {
        uint8_t unit = static_cast<uint8_t>(packed_report_texts.units[at]);
        if (unit < 0x80) {
            *next++ = static_cast<char>(unit);
            continue;
        }
        unsigned back =
            ((unit & 3u) << 8 | static_cast<uint8_t>(packed_report_texts.units[++at])) + 1;
        for (unsigned length = (unit >> 2 & 0x1Fu) + copy_shortest; length > 0; --length) {
            *next = *(next - back);
            ++next;
        }
    }
}

constexpr bool unpacks_to_report_texts() {
    char texts[report_texts_length] = {};
    unpack_report_texts(texts);
    for (size_t at = 0; at < report_texts_length; ++at) {
        if (texts[at] != report_texts[at]) return false;
    }
    return true;
}
static_assert(unpacks_to_report_texts(), "the packed texts unpack to every text");
