#pragma once

// The shim images carried inside pelx, so that one pelx binary is all a user
// needs to link a tree. The build writes their definition from the Windows
// build's images; a pelx built without one carries none, and `pelx link`
// then needs --shim.

#include <algorithm>
#include <span>
#include <string_view>

#include "linking/link_rules.h"

struct ShimImage {
    const char* architecture;  // as `pelx link --arch` names it: "x64" or "arm64"
    std::string_view bytes;
};

std::span<const ShimImage> carried_shim_images();

// The image carried for `architecture`; nullptr where this build carries none.
inline const ShimImage* carried_shim_image(std::string_view architecture) {
    std::span<const ShimImage> images = carried_shim_images();
    auto carried = std::find_if(images.begin(), images.end(), [&](const ShimImage& image) {
        return image.architecture == architecture;
    });
    return carried == images.end() ? nullptr : &*carried;
}

// A bound on an image given in place of a carried one (`pelx link --shim`,
// the library's options), which must at least be a Windows program.
constexpr size_t given_shim_image_limit = 16 << 20;

inline bool usable_given_image(std::string_view image) {
    return image.size() <= given_shim_image_limit && image.starts_with(windows_program_start);
}
