# pelx and the library as released (the builds of pelx.exe, of the static
# pelx and of make dist): the same sources give the same bytes in any build
# directory. No path of this machine goes into a program or a library, nor a
# time into its headers.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
# No symbols: they would double pelx.exe and make no run of it better.
add_link_options(-s)
if(MINGW)
    # ld writes the link time into the PE header unless told not to.
    add_link_options(-Wl,--no-insert-timestamp)
else()
    # One file that runs on any Linux of its machine, whatever its C
    # library; the shared library beside it is linked as one is.
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
endif()
