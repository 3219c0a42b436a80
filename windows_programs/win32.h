#pragma once

// What the test and benchmark programs use of kernel32, declared here on their
// own: they share no declaration with the shim, so a wrong record layout in
// the shim cannot hide behind the same mistake in the programs that check it.

#include <stddef.h>
#include <stdint.h>

using BOOL = int;
using DWORD = uint32_t;
using HANDLE = void*;

constexpr BOOL TRUE = 1;

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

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

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(sizeof(PROCESS_INFORMATION) == 24);
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

extern "C" {
__declspec(dllimport) char16_t* GetCommandLineW();
__declspec(dllimport) HANDLE GetStdHandle(DWORD nStdHandle);
__declspec(dllimport) DWORD GetCurrentDirectoryW(DWORD nBufferLength, char16_t* lpBuffer);
__declspec(dllimport) DWORD
    GetEnvironmentVariableW(const char16_t* lpName, char16_t* lpBuffer, DWORD nSize);
__declspec(dllimport) HANDLE
    CreateFileW(const char16_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                void* lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                HANDLE hTemplateFile);
__declspec(dllimport) BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                                    DWORD* lpNumberOfBytesRead, void* lpOverlapped);
__declspec(dllimport) BOOL
    WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
              DWORD* lpNumberOfBytesWritten, void* lpOverlapped);
__declspec(dllimport) BOOL CloseHandle(HANDLE hObject);
__declspec(dllimport) BOOL
    CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                   void* lpProcessAttributes, void* lpThreadAttributes, BOOL bInheritHandles,
                   DWORD dwCreationFlags, void* lpEnvironment, const char16_t* lpCurrentDirectory,
                   STARTUPINFOW* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation);
__declspec(dllimport) DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
__declspec(dllimport) BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
__declspec(dllimport) BOOL TerminateProcess(HANDLE hProcess, DWORD uExitCode);
__declspec(dllimport) DWORD GetLastError();
[[noreturn]] __declspec(dllimport) void ExitProcess(DWORD uExitCode);
__declspec(dllimport) BOOL
    SetConsoleCtrlHandler(BOOL (*HandlerRoutine)(DWORD dwCtrlType), BOOL Add);
__declspec(dllimport) DWORD GetFileAttributesW(const char16_t* lpFileName);
// A FILETIME: 100 ns units since 1601, in the two halves of one 64-bit value.
__declspec(dllimport) void GetSystemTimePreciseAsFileTime(uint64_t* lpSystemTimeAsFileTime);
}
