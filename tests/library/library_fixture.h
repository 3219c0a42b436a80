#pragma once

// What the tests of the library's face share: a file pel_shim_encode writes,
// and the default link options with flags and an image to place.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pel_shim.h"

// The bin metadata pel_shim_encode writes for `metadata`, which it must take.
inline std::string encoded(const pel_shim_metadata& metadata) {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(pel_shim_encode(&metadata, &bytes, &size, nullptr), PEL_SHIM_OK);
    std::string file(reinterpret_cast<char*>(bytes), size);
    pel_shim_free(bytes);
    return file;
}

// The defaults with `flags` and `image`, which must outlive the options, as
// the image every NAME.exe is to hold.
inline pel_shim_link_options options_with(uint32_t flags, const std::string& image) {
    pel_shim_link_options options = PEL_SHIM_LINK_OPTIONS_INIT;
    options.flags = flags;
    options.image = reinterpret_cast<const unsigned char*>(image.data());
    options.image_size = image.size();
    return options;
}
