# Writes the C++ definition of carried_shim_images (lib/engine/shim_image.h)
# holding each image given. Run as a script:
#   cmake -DOUTPUT=file.cpp "-DIMAGES=x86_64=/path/pel-shim.exe;..." -P embed_shim_images.cmake
# An empty IMAGES gives a pelx that carries none.

set(arrays "")
set(entries "")
set(index 0)
foreach(image IN LISTS IMAGES)
    string(REGEX MATCH "^([^=]+)=(.*)$" matched "${image}")
    if(NOT matched)
        message(FATAL_ERROR "embed_shim_images: '${image}' is not ARCHITECTURE=FILE")
    endif()
    set(architecture "${CMAKE_MATCH_1}")
    file(READ "${CMAKE_MATCH_2}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "const char image_${index}[${size}] = {\n    ${bytes}};\n")
    string(APPEND entries "    {\"${architecture}\", std::string_view(image_${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
    set(body "std::span<const ShimImage> carried_shim_images() { return {}; }\n")
else()
    set(body "namespace {\n\n${arrays}\nconst ShimImage images[] = {\n${entries}};\n\n}  // namespace\n\n"
             "std::span<const ShimImage> carried_shim_images() { return images; }\n")
endif()
file(WRITE "${OUTPUT}.new" "// Written by cmake/embed_shim_images.cmake.\n\n#include \"lib/engine/shim_image.h\"\n\n${body}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
