#pragma once

#include <stddef.h>
#include <stdint.h>

#include "build_constants.h"
#include "src/report/failure.h"

// The exact text of every failure report: the messages of the kinds and the
// pieces around them, each found by its start among all of them.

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
