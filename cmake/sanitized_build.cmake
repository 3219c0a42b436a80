# The sanitized host build (PEL_SANITIZED=ON): everything built for this
# machine, the logic, the scripted process, the format library, pelx and the host
# tests, is compiled and linked with AddressSanitizer and
# UndefinedBehaviorSanitizer, and any report ends the program that made it.
# The fuzz targets (fuzz/CMakeLists.txt) exist only in this build and add
# libFuzzer on top.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR
        "PEL_SANITIZED needs clang++ (libFuzzer and the sanitizer run-times come with it); "
        "configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(PEL_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${PEL_SANITIZER_FLAGS} -g)
add_link_options(-fsanitize=address,undefined)
