# The two addresses shown by the advice texts of failure reports. They are
# constants of the build, each compiled into the one text that shows it.
#
# The Makefile keeps them as one setting of the checkout: a directory
# (PEL_CONSTANTS_DIR) with a file for each, written when a value is given on
# a make command line. Every build configured with that directory takes its
# values from there, and configures again when a file changes; a file that is
# missing gets the default. Without the directory, the cache variables hold
# the values.
set(PEL_INSTALL_HOST_DEFAULT "get.pel.dev")
set(PEL_ISSUES_URL_DEFAULT "https://pel.dev/issues/new")
set(PEL_CONSTANTS_DIR "" CACHE PATH "Directory that holds the checkout's build constants, a file each")
set(PEL_INSTALL_HOST_DOC "Host that serves the install script, without a scheme")
set(PEL_ISSUES_URL_DOC "Web address where users open issues about pel")

foreach(name PEL_INSTALL_HOST PEL_ISSUES_URL)
    set(${name} "${${name}_DEFAULT}" CACHE STRING "${${name}_DOC}")
    if(PEL_CONSTANTS_DIR)
        set(file "${PEL_CONSTANTS_DIR}/${name}")
        if(NOT EXISTS "${file}")
            file(WRITE "${file}" "${${name}_DEFAULT}")
        endif()
        file(READ "${file}" stored)
        set(${name} "${stored}" CACHE STRING "${${name}_DOC}" FORCE)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
    set(value "${${name}}")
    if(value STREQUAL "")
        message(FATAL_ERROR "${name} is empty; set it to the address to show in failure reports")
    endif()
    # Printable 7-bit ASCII only: a report must never carry a control byte.
    if(NOT value MATCHES "^[ -~]+$")
        message(FATAL_ERROR
            "${name} may hold only printable 7-bit ASCII characters (no escape, no line break)")
    endif()
    string(REPLACE "\\" "\\\\" escaped "${value}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    set(${name}_LITERAL "\"${escaped}\"")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_constants.h.in
               ${CMAKE_BINARY_DIR}/generated/build_constants.h @ONLY)
