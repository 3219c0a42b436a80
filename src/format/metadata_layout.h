#pragma once

#include <stddef.h>
#include <stdint.h>

// The layout of a bin metadata file, in UTF-16 units, and the limits it lives
// within: the one place they are written. The shim's decoder
// (launch/bin_metadata), the writer and the rules (format/) are made from it;
// docs/bin-metadata.md draws the two layouts. Freestanding, as the shim
// includes it.

// A shim NAME.exe reads its bin metadata from NAME.pelx beside it: the
// metadata's extension takes the place of the image's. The two are written
// once, as string pieces that give both the shim's units and pelx's names.
#define PEL_IMAGE_EXTENSION "exe"
#define PEL_METADATA_EXTENSION "pelx"
constexpr char16_t metadata_extension[] = u"" PEL_METADATA_EXTENSION;
constexpr size_t metadata_extension_units = sizeof metadata_extension / sizeof(char16_t) - 1;
constexpr size_t image_extension_units = sizeof PEL_IMAGE_EXTENSION - 1;
constexpr char image_file_suffix[] = "." PEL_IMAGE_EXTENSION;
constexpr char metadata_file_suffix[] = "." PEL_METADATA_EXTENSION;

// Every part of the file is whole UTF-16LE units.
constexpr size_t unit_bytes = 2;

// The last unit of the file: the magic in its upper twelve bits, the four
// flags below it. Read by the shim, written by pelx.
using BinFlags = uint16_t;
constexpr size_t flags_units = 1;

// The four flags, with their bits, in the order pelx lists them. This list is
// the one place they are written: the constants below and the names pelx and
// the tests print (flag_names) are made from it.
#define PEL_BIN_FLAGS(FLAG)           \
    FLAG(has_interpreter, 0x4)        \
    FLAG(interpreter_is_node, 0x2)    \
    FLAG(interpreter_is_runtime, 0x1) \
    FLAG(no_node_modules_prefix, 0x8)

#define PEL_BIN_FLAG_CONSTANT(name, bit) constexpr BinFlags name = bit;
PEL_BIN_FLAGS(PEL_BIN_FLAG_CONSTANT)
#undef PEL_BIN_FLAG_CONSTANT

constexpr int flag_bits = 4;
#define PEL_BIN_FLAG_FITS(name, bit) \
    static_assert(bit < 1 << flag_bits, #name " lies below the magic");
PEL_BIN_FLAGS(PEL_BIN_FLAG_FITS)
#undef PEL_BIN_FLAG_FITS
// The flags as the code spells them, for what pelx and the tests print.
struct FlagName {
    BinFlags bit;
    const char* name;
};
#define PEL_BIN_FLAG_NAME(name, bit) {bit, #name},
inline constexpr FlagName flag_names[] = {PEL_BIN_FLAGS(PEL_BIN_FLAG_NAME)};
#undef PEL_BIN_FLAG_NAME

constexpr BinFlags flags_magic = 0xAB3 << flag_bits;
constexpr BinFlags flags_magic_mask = 0xFFF << flag_bits;

// The target text ends in its closing quote, and the separator, one unit of
// any value that is never read, follows it.
constexpr size_t separator_units = 1;
constexpr size_t quote_and_separator_units = 1 + separator_units;
// With has_interpreter the file ends in a trailer: target_byte_length and
// interpreter_byte_length, two units each (low unit first), then the flags.
constexpr size_t length_units = 2;
constexpr size_t trailer_units = 2 * length_units + flags_units;
// Where the trailer's fields start, in bytes counted back from the end of the
// file: what a test or vector that breaks one field changes.
constexpr size_t flags_from_end = flags_units * unit_bytes;
constexpr size_t interpreter_length_from_end = (length_units + flags_units) * unit_bytes;
constexpr size_t target_length_from_end = trailer_units * unit_bytes;
// The smallest files: a separator and the flags; with an interpreter, the
// quote of an empty target, the separator, one unit of interpreter text and
// the trailer.
constexpr size_t smallest_units = separator_units + flags_units;
constexpr size_t smallest_with_interpreter_units = quote_and_separator_units + 1 + trailer_units;

// One of the two lengths of the trailer, from its low unit.
constexpr uint32_t trailer_length_at(const char16_t* low_unit) {
    return static_cast<uint32_t>(low_unit[0]) | static_cast<uint32_t>(low_unit[1]) << 16;
}

// Where the interpreter text begins, in units: after the target that
// target_byte_length counts (in whole units, as the shim takes it), its
// quote and the separator.
constexpr size_t interpreter_start_of(uint32_t target_byte_length) {
    return target_byte_length / unit_bytes + quote_and_separator_units;
}

// The most the shim reads of a bin metadata file: one read into its buffer,
// which holds the longest target and interpreter that the format can encode.
// The shim's buffer, pelx's reads and the fuzzers' inputs are sized by it.
constexpr size_t metadata_read_limit_bytes = 65540;
// The shim's buffer takes the whole read, then the units are decoded in place.
constexpr size_t metadata_buffer_units = metadata_read_limit_bytes / unit_bytes;
static_assert(metadata_buffer_units * unit_bytes == metadata_read_limit_bytes,
              "the read fills whole units");

// A UNICODE_STRING counts its bytes in 16 bits, so its text (an NT path, the
// image path and the command line of a process parameter block) holds at
// most this many units.
constexpr size_t unicode_string_units = 32767;
// An NT path stays below this.
constexpr size_t nt_path_limit_units = unicode_string_units + 1;
// The child's command line: the most its process parameter block can hold
// and the NUL that CreateProcessW takes after it.
constexpr size_t command_line_units = unicode_string_units + 1;
