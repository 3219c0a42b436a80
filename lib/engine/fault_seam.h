#pragma once

// The fault seam: every call of a file layer's writing (posix/file_writes.cpp,
// windows/file_writes.cpp) that changes the file system (a create, a write, a
// hard link, a rename, a removal, a directory made) asks fault_at first. Only
// the test builds' seamed programs and libraries carry the seam (their file
// layer is compiled once more with PEL_FAULT_SEAM: lib/engine/CMakeLists.txt);
// there the environment picks one call, counted from 1 in the order the calls
// come, over every thread of the process:
//   PEL_FAULT_SEAM=fail:K:ERROR  the K-th call is not made and fails with
//                                ERROR (an errno on POSIX, a Win32 error on
//                                Windows), as if the system had refused it;
//   PEL_FAULT_SEAM=end:K         the process ends at the K-th call, before it
//                                is made, as a kill ends it.
// The seam says on standard error which call it took. Everywhere else
// fault_at is no code at all.

#include <cstdint>

#ifdef PEL_FAULT_SEAM
// The error the call `call` (its file: `name`) is to fail with, or 0 where it
// is to be made; the process ends here where it is to end.
uint32_t fault_at(const char* call, const char* name);
uint32_t fault_at(const char* call, const wchar_t* name);
#else
inline uint32_t fault_at(const char*, const char*) { return 0; }
inline uint32_t fault_at(const char*, const wchar_t*) { return 0; }
#endif
