# pelx as released (pelx.exe, and the static pelx of make dist): the same
# sources give the same bytes in any build directory. No path of this machine
# goes into the program, nor a time into its headers.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
# No symbols: they would double pelx.exe and make no run of it better.
add_link_options(-s)
if(MINGW)
    # ld writes the link time into the PE header unless told not to.
    add_link_options(-Wl,--no-insert-timestamp)
else()
    # One file that runs on any Linux of its machine, whatever its C library.
    add_link_options(-static)
endif()
