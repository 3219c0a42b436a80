#include "common/wide_slice.h"

bool concat_wide(const WideSlice* parts, size_t part_count, char16_t* buffer, size_t capacity,
                 WideSlice* result) {
    size_t filled = 0;
    for (size_t part = 0; part < part_count; ++part) {
        if (parts[part].count > capacity - filled) return false;
        for (size_t unit = 0; unit < parts[part].count; ++unit) {
            buffer[filled + unit] = parts[part].units[unit];
        }
        filled += parts[part].count;
    }
    *result = WideSlice{buffer, filled};
    return true;
}
