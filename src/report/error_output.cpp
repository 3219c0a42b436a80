/*
 * Carries a failure from its kind to the end of the process. fail marks it, readies the console
 * and passes a StderrWriter to write_failure_report, which calls back for each piece. Since the
 * writer returns true even when a write fails, the report's early returns are not taken here.
 */
#include "src/report/error_output.h"

#include "src/report/failure_report.h"

bool StderrWriter::write_bytes(const void* bytes, uint64_t count) {
    // NtWriteFile takes a 32-bit length, so the cast below would cut a larger count short.
    if (count > UINT32_MAX) trap();
    IO_STATUS_BLOCK io_status = {};
    NtWriteFile(handle, nullptr, nullptr, nullptr, &io_status, bytes, static_cast<ULONG>(count),
                nullptr, nullptr);
    return true;  // a lost piece is not retried; the rest is still attempted
}

// Encodes as UTF-8, so that 0xE9 becomes 0xC3 0xA9, and sends the whole sequence in one write.
bool StderrWriter::write_code_point(uint32_t code_point) {
    uint8_t encoded[4];
    uint64_t count;
    if (code_point < 0x80) {
        encoded[0] = static_cast<uint8_t>(code_point);
        count = 1;
    } else if (code_point < 0x800) {
        encoded[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
        encoded[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        count = 2;
    } else if (code_point < 0x10000) {
        encoded[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
        encoded[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
        encoded[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        count = 3;
    } else {
        encoded[0] = static_cast<uint8_t>(0xF0 | ((code_point >> 18) & 0x07));
        encoded[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
        encoded[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
        encoded[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        count = 4;
    }
    return write_bytes(encoded, count);
}

void fail(const Failure& failure) {
    failure_begins(failure);
    HANDLE standard_error = process_parameters()->StandardError;
    DWORD mode = 0;
    // Fails for a file or pipe, which has no mode to change; a console keeps its other mode bits.
    if (GetConsoleMode(standard_error, &mode)) {
        SetConsoleMode(standard_error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    StderrWriter writer{standard_error};
    write_failure_report(writer, failure);
    RtlExitUserProcess(255);
}

void fail_with(FailureCode code) { fail(Failure{code, {}}); }
