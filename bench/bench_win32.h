#pragma once

// What the benchmark programs use of kernel32 beyond the test programs'
// declarations: the clock and the environment block.

#include "windows_programs/program_support.h"

constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;

extern "C" {
__declspec(dllimport) BOOL QueryPerformanceCounter(int64_t* lpPerformanceCount);
__declspec(dllimport) BOOL QueryPerformanceFrequency(int64_t* lpFrequency);
__declspec(dllimport) char16_t* GetEnvironmentStringsW();
}
