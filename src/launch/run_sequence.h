#pragma once

#include "common/wide_slice.h"
#include "platform/windows_services.h"

struct StartupContext {
    WideSlice image_path;
    WideSlice own_command_line;
    HANDLE std_input;
    HANDLE std_output;
    HANDLE std_error;
};

WideSlice wide_slice_of(const UNICODE_STRING& text);

StartupContext read_startup_context();

// The whole run, from the entry point to the end of the process.
[[noreturn]] void shim_main();
