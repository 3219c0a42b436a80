#pragma once

#include <stddef.h>

// The most the shim reads of a bin metadata file: one read into its buffer,
// which holds the longest target and interpreter that the format can encode.
// The shim's buffer, pelx's reads and the fuzzers' inputs are sized by it.
constexpr size_t metadata_read_limit_bytes = 65540;
