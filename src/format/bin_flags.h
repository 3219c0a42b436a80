#pragma once

#include <stdint.h>

// The last unit of a bin metadata file: the magic in its upper twelve bits,
// the four flags below it. Read by the shim, written by pelx.

using BinFlags = uint16_t;

// The four flags, with their bits, in the order pelx lists them. This list is
// the one place they are written: the constants below and the names pelx and
// the tests print (format/names.h) are made from it.
#define PEL_BIN_FLAGS(FLAG)           \
    FLAG(has_interpreter, 0x4)        \
    FLAG(interpreter_is_node, 0x2)    \
    FLAG(interpreter_is_runtime, 0x1) \
    FLAG(no_node_modules_prefix, 0x8)

#define PEL_BIN_FLAG_CONSTANT(name, bit) constexpr BinFlags name = bit;
PEL_BIN_FLAGS(PEL_BIN_FLAG_CONSTANT)
#undef PEL_BIN_FLAG_CONSTANT

constexpr BinFlags flags_magic = 0xAB30;
constexpr BinFlags flags_magic_mask = 0xFFF0;
