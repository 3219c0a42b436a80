#pragma once

// The shim images carried inside pelx, so that one pelx binary is all a user
// needs to link a tree. The build writes their definition from the Windows
// build's images; a pelx built without one carries none, and `pelx link`
// then needs --shim.

#include <span>
#include <string_view>

struct ShimImage {
    const char* architecture;  // as `pelx link --arch` names it: "x64" or "arm64"
    std::string_view bytes;
};

std::span<const ShimImage> carried_shim_images();
