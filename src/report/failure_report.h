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

struct ReportText {
    const char* bytes;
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

constexpr ReportText message_of(FailureCode code) {
    size_t start = 0;
    for (int kind = 0; kind < static_cast<int>(code); ++kind) start += message_lengths[kind];
    return ReportText{report_texts + start, message_lengths[static_cast<int>(code)]};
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
    return ReportText{report_texts + start, report_piece_lengths[static_cast<int>(piece)]};
}

#define PEL_REPORT_PIECE_CONSTANT(name, text) \
    constexpr ReportText name = text_of(ReportPiece::name);
PEL_REPORT_PIECES(PEL_REPORT_PIECE_CONSTANT)
#undef PEL_REPORT_PIECE_CONSTANT
constexpr size_t report_texts_length() {
    size_t length = 0;
    for (uint8_t message_length : message_lengths) length += message_length;
    for (size_t piece_length : report_piece_lengths) length += piece_length;
    return length;
}
static_assert(report_texts_length() == sizeof report_texts - 1,
              "the messages and the pieces make up the one constant");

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
    if (!writer.write_bytes(report_prefix.bytes, report_prefix.count)) return false;
    if (failure.code == FailureCode::interpreter_not_found) {
        if (!writer.write_bytes(interpreter_opening.bytes, interpreter_opening.count)) return false;
        size_t shown = failure.interpreter_name.count < shown_name_units
                           ? failure.interpreter_name.count
                           : shown_name_units;
        for (size_t unit = 0; unit < shown; ++unit) {
            if (!writer.write_code_point(
                    shown_character_of(failure.interpreter_name.units[unit]))) {
                return false;
            }
        }
        if (!writer.write_bytes(interpreter_closing.bytes, interpreter_closing.count)) return false;
    } else {
        ReportText message = message_of(failure.code);
        if (!writer.write_bytes(message.bytes, message.count)) return false;
        if (!writer.write_bytes(report_separator.bytes, report_separator.count)) return false;
    }
    // Both kinds of report end in the advice of their kind.
    ReportText advice = advice_of(failure.code);
    return writer.write_bytes(advice.bytes, advice.count);
}
