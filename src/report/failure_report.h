#pragma once

#include <stddef.h>
#include <stdint.h>

#include "src/common/image_inline.h"
#include "src/report/failure.h"
#include "src/report/packed_report_texts.h"
#include "src/report/report_texts.h"

// The order in which the pieces of a failure report reach the writer
// (report/report_texts.h holds the texts, report/packed_report_texts.h the
// form the image keeps them in). A writer offers
//   bool write_bytes(const void* bytes, uint64_t count);
//   bool write_code_point(uint32_t code_point);
// and tells false when a piece could not be written.

// The interpreter name is shown for at most this many units.
constexpr size_t shown_name_units = 512;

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
