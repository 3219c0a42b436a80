#pragma once

#include <stddef.h>
#include <stdint.h>

#include "src/common/image_inline.h"
#include "src/common/wide_slice.h"
#include "src/format/metadata_layout.h"
#include "src/platform/windows_services.h"

// The bin metadata file beside each shim: UTF-16LE units, decoded from the
// end, in the layout of format/metadata_layout.h. Its last unit is the
// BinFlags; with has_interpreter the eight bytes before it hold
// target_byte_length and interpreter_byte_length.

struct BinMetadata {
    WideSlice target;       // the target path and its closing double quote
    WideSlice interpreter;  // empty unless has_interpreter
    BinFlags flags;         // the whole last unit, magic included
};

// Writes the NT path of the bin metadata file into `metadata_buffer`.
WideSlice metadata_path_for(WideSlice image_path, char16_t* metadata_buffer);

PEL_INLINED_IN_IMAGE HANDLE open_bin_metadata(WideSlice image_path, char16_t* metadata_buffer);

// One read of the whole buffer, then the close; gives the whole units read.
PEL_INLINED_IN_IMAGE size_t read_bin_metadata(HANDLE file, char16_t* metadata_buffer);

PEL_INLINED_IN_IMAGE BinMetadata decode_bin_metadata(char16_t* metadata_buffer, size_t unit_count);
