#pragma once

#include <stddef.h>

// A run of UTF-16 code units, without a terminator. The units belong to the
// process parameter block or to one of the buffers of `shim_main`, both of
// which live until the process ends.
struct WideSlice {
    const char16_t* units;
    size_t count;
};

// Appends `parts` in order into `buffer`, which holds `capacity` units, and
// sets `filled` to the number of units written. Gives false, with `filled`
// untouched, as soon as a part is longer than the room left; a total equal to
// the capacity fits.
bool concat_wide(const WideSlice* parts, size_t part_count, char16_t* buffer, size_t capacity,
                 size_t* filled);
