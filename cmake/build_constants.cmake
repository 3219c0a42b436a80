# The two addresses shown by the advice texts of failure reports. They are
# constants of the build, each compiled into the one text that shows it.
set(PEL_INSTALL_HOST "get.pel.dev" CACHE STRING
    "Host that serves the install script, without a scheme")
set(PEL_ISSUES_URL "https://pel.dev/issues/new" CACHE STRING
    "Web address where users open issues about pel")

foreach(name PEL_INSTALL_HOST PEL_ISSUES_URL)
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
