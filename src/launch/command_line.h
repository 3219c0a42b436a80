#pragma once

#include <stddef.h>

#include "src/common/image_inline.h"
#include "src/common/wide_slice.h"
#include "src/launch/bin_metadata.h"

// The child's command line in the writable buffer it was assembled in,
// counting its terminating NUL: CreateProcessW may write to it, and the retry
// with `pel` rewrites it in place.
struct CommandLine {
    char16_t* units;
    size_t count;
};

// The argument tail of the shim's own command line: empty, or one space, a
// unit that is not a space, and the rest of the line, forwarded unchanged.
PEL_INLINED_IN_IMAGE WideSlice skip_program_name(WideSlice own_command_line);

// The prefix of `text` through its last backslash; false when it has none.
// Inlined like the stages, though stage 4 calls it twice.
PEL_INLINED_IN_IMAGE bool prefix_through_last_backslash(WideSlice text, WideSlice* prefix);

// The directory that holds the shim's own directory, with its backslash.
PEL_INLINED_IN_IMAGE WideSlice node_modules_dir_of(WideSlice image_path);

// Assembles the child's command line in `command_line_buffer`.
PEL_INLINED_IN_IMAGE CommandLine build_command_line(const BinMetadata& metadata,
                                                    WideSlice node_modules_dir,
                                                    WideSlice argument_tail,
                                                    char16_t* command_line_buffer);

// Refuses cmd.exe metacharacters in the tail of a .cmd or .bat target.
void check_cmd_arguments(WideSlice target, WideSlice argument_tail);
