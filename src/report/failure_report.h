#pragma once

#include <stddef.h>
#include <stdint.h>

#include "build_constants.h"
#include "common/image_inline.h"
#include "report/failure.h"

// The exact text of every failure report, and the order in which its pieces
// reach the writer. A writer offers
//   bool write_bytes(const void* bytes, uint64_t count);
//   bool write_code_point(uint32_t code_point);
// and tells false when a piece could not be written.

// A text of report_texts: where it starts there, and its length.
struct ReportText {
    size_t start;
    uint64_t count;
};

// The fixed pieces of the reports, besides the messages of the kinds.
#define PEL_REPORT_PIECES(PIECE)                                                                \
    PIECE(report_prefix, "error: ")                                                             \
    PIECE(report_separator, "\n\n")                                                             \
    PIECE(interpreter_opening, "interpreter executable \"")                                     \
    PIECE(interpreter_closing, "\" not found in %PATH%\n\n")                                    \
    PIECE(cmd_advice,                                                                           \
          "cmd.exe runs the file and would read the character as a command or a variable.\n\n") \
    PIECE(install_advice,                                                                       \
          "Please run the following command, or double check %PATH% is right.\n\n"              \
          "    powershell -c \"irm " PEL_INSTALL_HOST "/install.ps1|iex\"\n\n")                 \
    PIECE(repair_advice,                                                                        \
          "Pel failed to remap this bin to its proper location within node_modules.\n"          \
          "This is an indication of a corrupted node_modules directory.\n\n"                    \
          "Please run 'pel install --force' in the project root and try\n"                      \
          "it again. If this message persists, please open an issue:\n" PEL_ISSUES_URL "\n\n")

// The interpreter name is shown for at most this many units.
constexpr size_t shown_name_units = 512;

// Every text of every report, the messages of the kinds in FailureCode order
// and then the pieces, as one constant: picking one is arithmetic on an index
// rather than a table of addresses, which the loader would have to relocate,
// and no text brings a terminator or alignment padding of its own.
#define PEL_FAILURE_KIND_MESSAGE(name, message) message
#define PEL_REPORT_PIECE_TEXT(name, text) text
constexpr char report_texts[] =
    PEL_FAILURE_KINDS(PEL_FAILURE_KIND_MESSAGE) PEL_REPORT_PIECES(PEL_REPORT_PIECE_TEXT);
#undef PEL_REPORT_PIECE_TEXT
#undef PEL_FAILURE_KIND_MESSAGE
#define PEL_FAILURE_KIND_MESSAGE_LENGTH(name, message) sizeof(message) - 1,
constexpr uint8_t message_lengths[failure_code_count] = {
    PEL_FAILURE_KINDS(PEL_FAILURE_KIND_MESSAGE_LENGTH)};
#undef PEL_FAILURE_KIND_MESSAGE_LENGTH
#define PEL_REPORT_PIECE_LENGTH(name, text) sizeof(text) - 1,
constexpr size_t report_piece_lengths[] = {PEL_REPORT_PIECES(PEL_REPORT_PIECE_LENGTH)};
#undef PEL_REPORT_PIECE_LENGTH

constexpr const char* bytes_of(ReportText text) { return report_texts + text.start; }

constexpr ReportText message_of(FailureCode code) {
    size_t start = 0;
    for (int kind = 0; kind < static_cast<int>(code); ++kind) start += message_lengths[kind];
    return ReportText{start, message_lengths[static_cast<int>(code)]};
}

#define PEL_REPORT_PIECE_ENUMERATOR(name, text) name,
enum class ReportPiece : uint8_t { PEL_REPORT_PIECES(PEL_REPORT_PIECE_ENUMERATOR) };
#undef PEL_REPORT_PIECE_ENUMERATOR

// A piece lies after all the messages and the pieces before it.
constexpr ReportText text_of(ReportPiece piece) {
    size_t start = 0;
    for (int kind = 0; kind < failure_code_count; ++kind) start += message_lengths[kind];
    for (int before = 0; before < static_cast<int>(piece); ++before) {
        start += report_piece_lengths[before];
    }
    return ReportText{start, report_piece_lengths[static_cast<int>(piece)]};
}

#define PEL_REPORT_PIECE_CONSTANT(name, text) \
    constexpr ReportText name = text_of(ReportPiece::name);
PEL_REPORT_PIECES(PEL_REPORT_PIECE_CONSTANT)
#undef PEL_REPORT_PIECE_CONSTANT
constexpr size_t sum_of_text_lengths() {
    size_t length = 0;
    for (uint8_t message_length : message_lengths) length += message_length;
    for (size_t piece_length : report_piece_lengths) length += piece_length;
    return length;
}
constexpr size_t report_texts_length = sizeof report_texts - 1;
static_assert(sum_of_text_lengths() == report_texts_length,
              "the messages and the pieces make up the one constant");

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

constexpr ReportText advice_of(FailureCode code) {
    if (code == FailureCode::runtime_not_installed) return install_advice;
    if (code == FailureCode::unsafe_cmd_argument) return cmd_advice;
    return repair_advice;
}

// The character a unit of the interpreter name is shown as: its low 7 bits,
// except that a unit whose low 7 bits are the escape character is shown as
// '?', so that no report can carry a terminal control sequence.
constexpr uint32_t shown_character_of(char16_t unit) {
    uint32_t character = unit & 0x7F;
    return character == 0x1B ? '?' : character;
}

// fail is its one caller in the image.
template <class Writer>
PEL_INLINED_IN_IMAGE bool write_failure_report(Writer& writer, const Failure& failure) {
    // Every text is unpacked onto the frame first; each piece is written from
    // there, at its start among the texts.
    char texts[report_texts_length];
    unpack_report_texts(texts);
    if (!writer.write_bytes(texts + report_prefix.start, report_prefix.count)) return false;
    if (failure.code == FailureCode::interpreter_not_found) {
        if (!writer.write_bytes(texts + interpreter_opening.start, interpreter_opening.count))
            return false;
        size_t shown = failure.interpreter_name.count < shown_name_units
                           ? failure.interpreter_name.count
                           : shown_name_units;
        for (size_t unit = 0; unit < shown; ++unit) {
            if (!writer.write_code_point(
                    shown_character_of(failure.interpreter_name.units[unit]))) {
                return false;
            }
        }
        if (!writer.write_bytes(texts + interpreter_closing.start, interpreter_closing.count))
            return false;
    } else {
        ReportText message = message_of(failure.code);
        if (!writer.write_bytes(texts + message.start, message.count)) return false;
        if (!writer.write_bytes(texts + report_separator.start, report_separator.count))
            return false;
    }
    // Both kinds of report end in the advice of their kind.
    ReportText advice = advice_of(failure.code);
    return writer.write_bytes(texts + advice.start, advice.count);
}
