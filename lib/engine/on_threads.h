#pragma once

// pelx's one way of doing many independent looks and writes at once: under
// Wine each system call is a request to its server and each new name a scan
// of its directory, which several threads wait for and make side by side.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

// How many threads settle the shims of one .bin at most, while up to four of
// them read and plan its packages (link_plan.cpp): four, where the names are
// mostly there or nothing is written (a re-link, a dry run), whose work is
// reads, and which under Wine wait for each other beyond four in the
// client's own locks (a re-link of 3,000 commands took 0.52 s with four and
// 0.81 s with eight). Into a .bin that holds nothing yet, every command makes
// two new names, and under Wine each is a scan of all of .bin in the
// process's own time, which more threads share out over the processors:
// there pelx.exe and the DLL take eight, as fast as sixteen on a quiet
// machine and no slower than four on a loaded one (docs/performance.md).
// Elsewhere every new name in a directory waits for that directory's lock,
// and four are as many as help.
constexpr size_t shim_threads = 4;
#ifdef _WIN32
constexpr size_t new_shim_threads = 8;
#else
constexpr size_t new_shim_threads = 4;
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
