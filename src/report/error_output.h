#pragma once

#include <stdint.h>

#include "src/platform/windows_services.h"
#include "src/report/failure.h"

// Writes each piece of a report with one NtWriteFile on its handle; no buffer,
// no count, no error state.
struct StderrWriter {
    HANDLE handle;

    // Kept out of line: a report makes up to 516 of these calls from a
    // handful of places, and each inlined copy would cost the image more
    // than the call.
    [[gnu::noinline]] bool write_bytes(const void* bytes, uint64_t count);
    bool write_code_point(uint32_t code_point);
};

// Marks that the run fails with `failure`, before its report is written. The
// image defines it empty and the call vanishes; the scripted process records
// the kind in the run, so that pelx learns it without reading the report back.
void failure_begins(const Failure& failure);

// Writes the report of `failure` to standard error and ends the process with
// 255. Takes the handle from the process parameter block itself, so it can be
// called from any point of the run.
[[noreturn]] void fail(const Failure& failure);

// Fails with a kind that carries no interpreter name.
[[noreturn]] void fail_with(FailureCode code);
