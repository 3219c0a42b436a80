#pragma once

// pelx's one way of doing many independent looks and writes at once: under
// Wine each system call is a request to its server and each new name a scan
// of its directory, which several threads wait for and make side by side.

#include <algorithm>
#include <thread>
#include <vector>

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
