# The C library's face as include/pel_shim.h declares it, for the builds
# that name its files: PEL_SHIM_ABI_VERSION, and PEL_SHIM_EXPORTS, the
# functions it exports: each declared on a line that begins with
# PEL_SHIM_API and names it (tests/library/check_exports.py holds every
# library, the .def and the import library to the header's declarations).
set(pel_shim_header ${PROJECT_SOURCE_DIR}/include/pel_shim.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pel_shim_header})
file(STRINGS ${pel_shim_header} abi_line REGEX "^#define PEL_SHIM_ABI_VERSION [0-9]+$")
string(REGEX REPLACE "^#define PEL_SHIM_ABI_VERSION " "" PEL_SHIM_ABI_VERSION "${abi_line}")
# A line's semicolon splits it into two items of the list; the name is in
# the first.
file(STRINGS ${pel_shim_header} declarations REGEX "^PEL_SHIM_API .*pel_shim_[a-z0-9_]+\\(")
set(PEL_SHIM_EXPORTS "")
foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "pel_shim_[a-z0-9_]+\\(" name "${declaration}")
    if(name)
        string(REGEX REPLACE "\\($" "" name "${name}")
        list(APPEND PEL_SHIM_EXPORTS ${name})
    endif()
endforeach()
