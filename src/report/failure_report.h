#pragma once

#include <stddef.h>
#include <stdint.h>

#include "build_constants.h"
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

template <size_t N>
constexpr ReportText report_text(const char (&text)[N]) {
    return ReportText{text, N - 1};
}

constexpr ReportText report_prefix = report_text("error: ");
constexpr ReportText report_separator = report_text("\n\n");
constexpr ReportText interpreter_opening = report_text("interpreter executable \"");
constexpr ReportText interpreter_closing = report_text("\" not found in %PATH%\n\n");

constexpr ReportText cmd_advice = report_text(
    "cmd.exe runs the file and would read the character as a command or a variable.\n\n");
constexpr ReportText install_advice = report_text(
    "Please run the following command, or double check %PATH% is right.\n\n"
    "    powershell -c \"irm " PEL_INSTALL_HOST "/install.ps1|iex\"\n\n");
constexpr ReportText repair_advice = report_text(
    "Pel failed to remap this bin to its proper location within node_modules.\n"
    "This is an indication of a corrupted node_modules directory.\n\n"
    "Please run 'pel install --force' in the project root and try\n"
    "it again. If this message persists, please open an issue:\n" PEL_ISSUES_URL "\n\n");

// The interpreter name is shown for at most this many units.
constexpr size_t shown_name_units = 512;

// The messages of the kinds, in FailureCode order, as one constant: picking
// one is arithmetic on an index rather than a table of addresses, which the
// loader would have to relocate.
#define PEL_FAILURE_KIND_MESSAGE(name, message) message
constexpr char message_texts[] = PEL_FAILURE_KINDS(PEL_FAILURE_KIND_MESSAGE);
#undef PEL_FAILURE_KIND_MESSAGE
#define PEL_FAILURE_KIND_MESSAGE_LENGTH(name, message) sizeof(message) - 1,
constexpr uint8_t message_lengths[failure_code_count] = {
    PEL_FAILURE_KINDS(PEL_FAILURE_KIND_MESSAGE_LENGTH)};
#undef PEL_FAILURE_KIND_MESSAGE_LENGTH

constexpr ReportText message_of(FailureCode code) {
    size_t start = 0;
    for (int kind = 0; kind < static_cast<int>(code); ++kind) start += message_lengths[kind];
    return ReportText{message_texts + start, message_lengths[static_cast<int>(code)]};
}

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

template <class Writer>
bool write_failure_report(Writer& writer, const Failure& failure) {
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
        return writer.write_bytes(repair_advice.bytes, repair_advice.count);
    }
    ReportText message = message_of(failure.code);
    ReportText advice = advice_of(failure.code);
    if (!writer.write_bytes(message.bytes, message.count)) return false;
    if (!writer.write_bytes(report_separator.bytes, report_separator.count)) return false;
    return writer.write_bytes(advice.bytes, advice.count);
}
