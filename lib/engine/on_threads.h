#pragma once

// pelx's one way of doing many independent looks and writes at once: under
// Wine each system call is a request to its server and each new name a scan
// of its directory, which several threads wait for and make side by side.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

// How many threads settle the shims of one .bin at most, while up to four of
// them read and plan its packages (link_plan.cpp). Under Wine each new name
// of .bin is a scan of all of it in the process's own time, which more
// threads share out over the processors: eight made a first link as fast
// as sixteen on a quiet machine, and no slower than four on a loaded one
// (docs/performance.md). Elsewhere every new name in a directory waits for
// that directory's lock, and four are as many as help.
#ifdef _WIN32
constexpr size_t shim_writing_threads = 8;
#else
constexpr size_t shim_writing_threads = 4;
#endif

// Runs `work` on `count` threads at once, the caller's among them, and
// returns when all have returned. The work shares out what is to be done
// itself (each thread taking the next item of a counter, say).
template <typename Work>
void run_on_threads(size_t count, const Work& work) {
    std::vector<std::thread> helpers;
    for (size_t started = 1; started < count; ++started) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
}
