#pragma once

#include "src/common/image_inline.h"
#include "src/common/wide_slice.h"
#include "src/launch/bin_metadata.h"
#include "src/launch/command_line.h"
#include "src/platform/windows_services.h"

// Starts the child on the shim's console and standard handles, waits for it
// and ends the process with its exit code; a launch that cannot start ends in
// `fail`. The retry with `pel` rewrites `command_line` in place.
[[noreturn]] PEL_INLINED_IN_IMAGE void launch_child(CommandLine command_line, BinFlags flags,
                                                    HANDLE std_input, HANDLE std_output,
                                                    HANDLE std_error);

// Leaves Ctrl+C to the child, which shares the console; every other event
// gets the system's default handling.
BOOL ctrl_handler(DWORD control_type);

// The interpreter name a report shows: the units before the first space, or
// all units but the last (the NUL).
PEL_INLINED_IN_IMAGE WideSlice interpreter_name_of(WideSlice command_line);
