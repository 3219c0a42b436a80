# CLI11 and nlohmann-json, the header-only libraries of pelx (and of the
# tests that read its JSON), from Debian's libcli11-dev and nlohmann-json3-dev.
# Their headers lie in /usr/include, which the mingw-w64 build of pelx.exe must
# not search as a whole (it holds the C library of this machine), so the two
# header directories are linked into a directory of their own that every
# build includes: pel_header_libraries.

if(TARGET pel_header_libraries)
    return()
endif()

find_path(PEL_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(PEL_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(header_libraries ${CMAKE_BINARY_DIR}/header_libraries)
file(MAKE_DIRECTORY ${header_libraries})
file(CREATE_LINK ${PEL_CLI11_INCLUDE_DIR}/CLI ${header_libraries}/CLI SYMBOLIC)
file(CREATE_LINK ${PEL_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${header_libraries}/nlohmann SYMBOLIC)

add_library(pel_header_libraries INTERFACE)
target_include_directories(pel_header_libraries SYSTEM INTERFACE ${header_libraries})
