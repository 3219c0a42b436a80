/*
 * Joins slices into a caller's buffer, adding no terminator.
 */
#include "src/common/wide_slice.h"

bool concat_wide(const WideSlice* parts, size_t part_count, char16_t* buffer, size_t capacity,
                 size_t* filled) {
    size_t count = 0;
    for (size_t part = 0; part < part_count; ++part) {
        // count never exceeds capacity, so this subtraction cannot wrap; on failure, earlier parts
        // stay copied.
        if (parts[part].count > capacity - count) return false;
        for (size_t unit = 0; unit < parts[part].count; ++unit) {
            buffer[count + unit] = parts[part].units[unit];
        }
        count += parts[part].count;
    }
    *filled = count;
    return true;
}
