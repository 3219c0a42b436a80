#pragma once

// The shim images carried inside pelx and the library, so that one pelx
// binary (or one library) is all a user needs to link a tree. The build
// writes their definition from the Windows build's images; a build without
// one carries none, and its caller then gives an image of its own.

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/linking/link_rules.h"

// The machines a shim image is built for, as `pelx link --arch` names them:
// the one list of them. The first is pelx's default; the library's
// pel_shim_machine numbers them in this order (lib/face asserts it), and the
// build reads its list of Windows builds from this line.
inline constexpr std::string_view shim_machines[] = {"x64", "arm64"};

struct ShimImage {
    const char* architecture;  // one of shim_machines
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

enum class ImageFound { found, not_a_program, not_carried };

// The image every NAME.exe is to hold: `given`, where the caller has one
// (the file of `pelx link --shim`, the library's options' image), which
// must be a Windows program of at most given_shim_image_limit bytes; else
// the one this build carries for `architecture` (of shim_machines). Where
// neither is found, `why` says so of what the caller names: of the image
// given, "is not a Windows program"; of the program or library, "was built
// without the arm64 shim image".
ImageFound find_shim_image(std::string_view architecture, std::optional<std::string_view> given,
                           std::string* image, std::string* why);
