# pelx as released (pelx.exe, and the static pelx of make dist): the same
# sources give the same bytes in any build directory. No path of this machine
# goes into the program, nor a time into its headers.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
if(MINGW)
    # ld writes the link time into the PE header unless told not to.
    add_link_options(-Wl,--no-insert-timestamp)
else()
    # One file that runs on any Linux x86-64, whatever its C library; no
    # symbols.
    add_link_options(-static -s)
endif()
