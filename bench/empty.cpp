// empty.exe: ends at once. Starting it and waiting for it costs one process
// start and nothing else, the unit in which the launch benchmark counts.

#include "bench_win32.h"

extern "C" [[noreturn]] void empty_entry() { ExitProcess(0); }
