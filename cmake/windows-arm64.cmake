# Cross-build for 64-bit ARM Windows with the LLVM tools: clang++ for the MSVC
# target, lld-link, and import libraries made by llvm-dlltool. No Windows SDK
# and no C run-time library are used, so nothing is linked by default.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET aarch64-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(PEL_DLLTOOL llvm-dlltool)
set(PEL_DLLTOOL_MACHINE arm64)
set(PEL_LINK_MACHINE arm64)

# Compiler checks cannot link a program without a run-time library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
