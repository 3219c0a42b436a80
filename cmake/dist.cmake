# The release (make dist): the archive, the npm package and their sums, made
# by scripts/make-dist in PEL_DIST_DIR from this build's pelx, linked
# statically, and its conformance vectors of the bin metadata format, the
# ARM64 one of its own build and the images and pelx.exe of the Windows
# builds; and the C library of all three.

set(PEL_DIST_DIR "" CACHE PATH "Directory to put the release in (build/dist)")
set(PEL_WINDOWS_PELX "" CACHE FILEPATH "pelx.exe, from its own build (build/windows-pelx)")
set(PEL_LINUX_ARM64_PELX "" CACHE FILEPATH
    "pelx for Linux on ARM64, from its own build (build/linux-arm64-pelx)")
foreach(setting PEL_DIST_DIR PEL_WINDOWS_BUILD_DIR PEL_WINDOWS_ARM64_BUILD_DIR PEL_WINDOWS_PELX
                PEL_LINUX_ARM64_PELX)
    if(NOT ${setting})
        message(FATAL_ERROR "${setting} is not set; configure through the Makefile (make dist)")
    endif()
endforeach()

set(VERSION ${PROJECT_VERSION})
set(release_readme ${CMAKE_BINARY_DIR}/README.txt)
configure_file(${PROJECT_SOURCE_DIR}/tools/release/README.txt.in ${release_readme} @ONLY)

set(npm_sources ${PROJECT_SOURCE_DIR}/tools/npm)
file(GLOB_RECURSE npm_files CONFIGURE_DEPENDS ${npm_sources}/*)
set(shim_x64 ${PEL_WINDOWS_BUILD_DIR}/pel-shim.exe)
set(shim_arm64 ${PEL_WINDOWS_ARM64_BUILD_DIR}/pel-shim.exe)
# The C library of this build and of the two others, as the release holds
# it: each build's component `library` installed into one tree, the header
# in include/ and each build's files in lib/ of its platform (the builds'
# CMAKE_INSTALL_LIBDIR, which the Makefile sets).
get_filename_component(windows_pelx_build ${PEL_WINDOWS_PELX} DIRECTORY)
get_filename_component(linux_arm64_build ${PEL_LINUX_ARM64_PELX} DIRECTORY)
set(library_tree ${CMAKE_BINARY_DIR}/library-tree)
set(library_installs "")
foreach(build ${CMAKE_BINARY_DIR} ${windows_pelx_build} ${linux_arm64_build})
    list(APPEND library_installs
         COMMAND ${CMAKE_COMMAND} --install ${build} --component library --prefix ${library_tree})
endforeach()
set(library_files ${windows_pelx_build}/library/${PEL_SHIM_DLL_NAME} ${windows_pelx_build}/library/libpelshim.a
    ${linux_arm64_build}/library/libpelshim.so.${PEL_SHIM_ABI_VERSION} ${linux_arm64_build}/library/libpelshim.a)

set(outputs ${PEL_DIST_DIR}/pel-shim-${VERSION}.zip ${PEL_DIST_DIR}/pel-shim-${VERSION}.tgz
            ${PEL_DIST_DIR}/SHA256SUMS)
add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${library_tree}
    ${library_installs}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-dist --version ${VERSION} --out ${PEL_DIST_DIR}
            --shim-x64 ${shim_x64} --shim-arm64 ${shim_arm64}
            --pelx-exe ${PEL_WINDOWS_PELX} --pelx $<TARGET_FILE:pelx>
            --pelx-linux-arm64 ${PEL_LINUX_ARM64_PELX} --vectors ${PEL_VECTORS_FILE}
            --license ${PROJECT_SOURCE_DIR}/LICENSE --readme ${release_readme}
            --npm-sources ${npm_sources} --library-tree ${library_tree}
    DEPENDS pelx pelshim_shared pelshim_archive ${library_files} bin_metadata_vectors ${PEL_VECTORS_FILE} ${shim_x64} ${shim_arm64} ${PEL_WINDOWS_PELX} ${PEL_LINUX_ARM64_PELX}
            ${PROJECT_SOURCE_DIR}/LICENSE
            ${release_readme} ${npm_files} ${PROJECT_SOURCE_DIR}/scripts/make-dist
    COMMENT "The release in ${PEL_DIST_DIR}"
    VERBATIM)
add_custom_target(dist ALL DEPENDS ${outputs})
