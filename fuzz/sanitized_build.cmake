# The sanitized host build (PEL_FUZZ=ON): the logic, the host process, the
# tools and the host unit tests are compiled and linked with AddressSanitizer
# and UndefinedBehaviorSanitizer, and any report ends the program that made
# it. The fuzz targets (fuzz/CMakeLists.txt) add libFuzzer on top.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
        "PEL_FUZZ needs clang++ (libFuzzer and the sanitizer run-times come with it); "
        "configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(PEL_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${PEL_SANITIZER_FLAGS} -g)
add_link_options(-fsanitize=address,undefined)
