# The release (make dist): the archive, the npm package and their sums, made
# by scripts/make-dist in PEL_DIST_DIR from this build's pelx, linked
# statically, and its conformance vectors of the bin metadata format, the
# ARM64 one of its own build and the images and pelx.exe of the Windows
# builds.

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
set(outputs ${PEL_DIST_DIR}/pel-shim-${VERSION}.zip ${PEL_DIST_DIR}/pel-shim-${VERSION}.tgz
            ${PEL_DIST_DIR}/SHA256SUMS)
add_custom_command(OUTPUT ${outputs}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-dist --version ${VERSION} --out ${PEL_DIST_DIR}
            --shim-x64 ${shim_x64} --shim-arm64 ${shim_arm64}
            --pelx-exe ${PEL_WINDOWS_PELX} --pelx $<TARGET_FILE:pelx>
            --pelx-linux-arm64 ${PEL_LINUX_ARM64_PELX} --vectors ${PEL_VECTORS_FILE}
            --license ${PROJECT_SOURCE_DIR}/LICENSE --readme ${release_readme}
            --npm-sources ${npm_sources}
    DEPENDS pelx bin_metadata_vectors ${PEL_VECTORS_FILE} ${shim_x64} ${shim_arm64} ${PEL_WINDOWS_PELX} ${PEL_LINUX_ARM64_PELX}
            ${PROJECT_SOURCE_DIR}/LICENSE
            ${release_readme} ${npm_files} ${PROJECT_SOURCE_DIR}/scripts/make-dist
    COMMENT "The release in ${PEL_DIST_DIR}"
    VERBATIM)
add_custom_target(dist ALL DEPENDS ${outputs})
