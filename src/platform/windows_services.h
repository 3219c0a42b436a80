#pragma once

// The whole of what the shim uses of Windows: twelve system operations, the
// records they take, and the process parameter block. The Windows image binds
// these names to ntdll and kernel32; every other build (the host, and pelx.exe,
// a program of the C run-time like any other, where the real kernel32 and
// ntdll own these names) binds them to the stand-ins of the scripted process
// (lib/scripted), so the logic above cannot tell the two apart.

#include <stddef.h>
#include <stdint.h>

// Only the image imports the operations; every other build, pelx.exe
// (PEL_SCRIPTED_PROCESS) and whatever is not built for Windows, is scripted.
#if defined(_WIN32) && !defined(PEL_SCRIPTED_PROCESS)
#define PEL_SYSTEM_IMPORT __declspec(dllimport)
#else
#define PEL_SCRIPTED_SEAM
#define PEL_SYSTEM_IMPORT
#endif

using BOOL = int;
using USHORT = uint16_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using NTSTATUS = int32_t;
using ACCESS_MASK = uint32_t;
using HANDLE = void*;
using ULONG_PTR = uintptr_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    char16_t* Buffer;
};

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        void* Pointer;
    };
    ULONG_PTR Information;
};

struct STARTUPINFOW {
    DWORD cb;
    char16_t* lpReserved;
    char16_t* lpDesktop;
    char16_t* lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    uint16_t wShowWindow;
    uint16_t cbReserved2;
    uint8_t* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Only the fields the shim reads are named; the rest of each block is opaque.
struct RTL_USER_PROCESS_PARAMETERS {
    uint8_t opaque_head[0x20];
    HANDLE StandardInput;
    HANDLE StandardOutput;
    HANDLE StandardError;
    uint8_t opaque_middle[0x60 - 0x38];
    UNICODE_STRING ImagePathName;
    UNICODE_STRING CommandLine;
};

struct PEB {
    uint8_t opaque_head[0x20];
    RTL_USER_PROCESS_PARAMETERS* ProcessParameters;
};

struct TEB {
    uint8_t opaque_head[0x60];
    PEB* ProcessEnvironmentBlock;
};

static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(sizeof(PROCESS_INFORMATION) == 24);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, StandardError) == 0x30);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName) == 0x60);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x70);
static_assert(offsetof(PEB, ProcessParameters) == 0x20);
static_assert(offsetof(TEB, ProcessEnvironmentBlock) == 0x60);

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);

constexpr ACCESS_MASK FILE_GENERIC_READ = 0x120089;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_ELEVATION_REQUIRED = 740;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;

using PHANDLER_ROUTINE = BOOL (*)(DWORD control_type);

// The twelve operations, the one list of them: attributes, result, name and
// parameters. The image declares each as the import it is. A scripted build
// declares them in the namespace `scripted`, where only the scripted process
// defines them, each by its qualified name, and names them for the logic with
// a using-declaration: a stand-in the list lacks does not compile, an
// operation without its stand-in does not link, and no call of the logic can
// reach the real kernel32 or ntdll of pelx.exe.
#define PEL_SYSTEM_OPERATIONS(OPERATION)                                                        \
    /* ntdll */                                                                                 \
    OPERATION(, NTSTATUS, NtCreateFile,                                                         \
              (HANDLE * FileHandle, ACCESS_MASK DesiredAccess,                                  \
               OBJECT_ATTRIBUTES * ObjectAttributes, IO_STATUS_BLOCK * IoStatusBlock,           \
               int64_t * AllocationSize, ULONG FileAttributes, ULONG ShareAccess,               \
               ULONG CreateDisposition, ULONG CreateOptions, void* EaBuffer, ULONG EaLength))   \
    OPERATION(, NTSTATUS, NtReadFile,                                                           \
              (HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,             \
               IO_STATUS_BLOCK* IoStatusBlock, void* Buffer, ULONG Length, int64_t* ByteOffset, \
               ULONG* Key))                                                                     \
    OPERATION(, NTSTATUS, NtWriteFile,                                                          \
              (HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,             \
               IO_STATUS_BLOCK* IoStatusBlock, const void* Buffer, ULONG Length,                \
               int64_t* ByteOffset, ULONG* Key))                                                \
    OPERATION(, NTSTATUS, NtClose, (HANDLE Handle))                                             \
    OPERATION([[noreturn]], void, RtlExitUserProcess, (NTSTATUS ExitStatus))                    \
    /* kernel32 */                                                                              \
    OPERATION(, BOOL, CreateProcessW,                                                           \
              (const char16_t* lpApplicationName, char16_t* lpCommandLine,                      \
               void* lpProcessAttributes, void* lpThreadAttributes, BOOL bInheritHandles,       \
               DWORD dwCreationFlags, void* lpEnvironment, const char16_t* lpCurrentDirectory,  \
               STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation))         \
    OPERATION(, DWORD, WaitForSingleObject, (HANDLE hHandle, DWORD dwMilliseconds))             \
    OPERATION(, BOOL, GetExitCodeProcess, (HANDLE hProcess, DWORD * lpExitCode))                \
    OPERATION(, DWORD, GetLastError, ())                                                        \
    OPERATION(, BOOL, SetConsoleCtrlHandler, (PHANDLER_ROUTINE HandlerRoutine, BOOL Add))       \
    OPERATION(, BOOL, GetConsoleMode, (HANDLE hConsoleHandle, DWORD * lpMode))                  \
    OPERATION(, BOOL, SetConsoleMode, (HANDLE hConsoleHandle, DWORD dwMode))

#define PEL_SYSTEM_DECLARATION(attributes, result, name, parameters) \
    attributes PEL_SYSTEM_IMPORT result name parameters;
#ifdef PEL_SCRIPTED_SEAM
namespace scripted {
PEL_SYSTEM_OPERATIONS(PEL_SYSTEM_DECLARATION)
TEB* NtCurrentTeb();
}  // namespace scripted
#define PEL_SYSTEM_STAND_IN(attributes, result, name, parameters) using scripted::name;
PEL_SYSTEM_OPERATIONS(PEL_SYSTEM_STAND_IN)
#undef PEL_SYSTEM_STAND_IN
using scripted::NtCurrentTeb;
#else
extern "C" {
PEL_SYSTEM_OPERATIONS(PEL_SYSTEM_DECLARATION)
}
#endif
#undef PEL_SYSTEM_DECLARATION

// The current thread's TEB. On Windows x64 the GS segment holds it, and its
// self pointer sits at GS:0x30; on Windows ARM64 register X18 points at it.
// The blocks' layouts above are the same on both. A scripted build hands out
// the TEB of the scripted process instead (declared above).
#if !defined(PEL_SCRIPTED_SEAM) && defined(__x86_64__)
inline TEB* NtCurrentTeb() {
    TEB* teb;
    __asm__("movq %%gs:0x30, %0" : "=r"(teb));
    return teb;
}
#elif !defined(PEL_SCRIPTED_SEAM) && defined(__aarch64__)
inline TEB* NtCurrentTeb() {
    TEB* teb;
    __asm__("mov %0, x18" : "=r"(teb));
    return teb;
}
#elif !defined(PEL_SCRIPTED_SEAM)
#error "the Windows image is built for x86-64 or ARM64"
#endif

inline RTL_USER_PROCESS_PARAMETERS* process_parameters() {
    return NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters;
}

// An impossible value from the system: end the process at once, with no report.
[[noreturn]] inline void trap() { __builtin_trap(); }
