# How the project's Windows programs are built: the shim image, the Wine test
# programs and the benchmark programs. Each is freestanding, with its own entry
# point, links no run-time library and is linked straight with lld-link, for
# the machine that the toolchain file names (cmake/windows-*.cmake).
# Included by each directory that builds one.

# The programs choose their own flags, so CMake's defaults for MSVC-style
# targets are cleared.
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_MSVC_DEBUG_INFORMATION_FORMAT "")
set(CMAKE_CXX_CREATE_CONSOLE_EXE "")
set(CMAKE_CXX_FLAGS "")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${config} "")
endforeach()

set(CMAKE_CXX_LINK_EXECUTABLE
    "${CMAKE_LINKER} <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")

set(PEL_FREESTANDING_FLAGS
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-ident -Oz -flto -fno-jump-tables)

# A time stamp of 0 keeps two builds identical; /Brepro would do the same but
# also adds a debug directory (28 bytes) that nothing reads.
set(PEL_IMAGE_LINK_FLAGS
    /machine:${PEL_LINK_MACHINE} /nodefaultlib /subsystem:console /stack:0x100000,0x1000
    /dynamicbase /highentropyva /nxcompat /timestamp:0 /opt:ref /opt:icf /manifest:no /incremental:no
    /debug:none /merge:.rdata=.text)

# An import library from the project's own list of the operations used
# (a .def file); sets <name>_IMPORT_LIBRARY and the target <name>_import.
function(pel_import_library name def_file)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${PEL_DLLTOOL} -m ${PEL_DLLTOOL_MACHINE} -d ${def_file} -l ${output}
        DEPENDS ${def_file}
        COMMENT "Import library ${name}.lib")
    add_custom_target(${name}_import DEPENDS ${output})
    set(${name}_IMPORT_LIBRARY ${output} PARENT_SCOPE)
endfunction()

# A test or benchmark program: <name>.cpp with the entry point <name>_entry,
# the shim's run-time support and the declarations of windows_programs/,
# linked with the import library made by pel_import_library(<import_name>).
function(pel_windows_program name import_name)
    add_executable(${name} ${name}.cpp
                   ${PROJECT_SOURCE_DIR}/src/platform/windows/runtime_support.cpp)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${PEL_FREESTANDING_FLAGS})
    target_link_options(${name} PRIVATE ${PEL_IMAGE_LINK_FLAGS} /entry:${name}_entry)
    target_link_libraries(${name} PRIVATE ${${import_name}_IMPORT_LIBRARY})
    add_dependencies(${name} ${import_name}_import)
    set_target_properties(${name} PROPERTIES SUFFIX .exe)
endfunction()
