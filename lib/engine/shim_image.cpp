/*
 * Copies out the image to use: one handed in wins outright, and the carried images are searched
 * only when there is none.
 */
#include "lib/engine/shim_image.h"

ImageFound find_shim_image(std::string_view architecture, std::optional<std::string_view> given,
                           std::string* image, std::string* why) {
    if (given) {
        // A refused image never falls back to the carried one; exactly 16777216 bytes (16 << 20)
        // still passes the size test.
        if (given->size() > given_shim_image_limit || !given->starts_with(windows_program_start)) {
            *why = "is not a Windows program";
            return ImageFound::not_a_program;
        }
        *image = *given;
        return ImageFound::found;
    }
    const ShimImage* carried = carried_shim_image(architecture);
    if (carried == nullptr) {
        *why = "was built without the " + std::string(architecture) + " shim image";
        return ImageFound::not_carried;
    }
    *image = carried->bytes;
    return ImageFound::found;
}
