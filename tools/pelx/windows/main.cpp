// pelx.exe: the arguments come as UTF-16 and reach the commands as UTF-8;
// what pelx prints leaves as the same bytes as on any other system, UTF-8
// with "\n" line ends, and a console shows it as UTF-8 while pelx runs.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "exit_status.h"
#include "lib/engine/windows/wide_path.h"
#include "pelx_cli.h"

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The C run-time leaves standard output unbuffered on a console, where
    // every byte then costs a write of its own: minutes for the report of a
    // large link. Buffered, it still comes out in order with standard error,
    // which is tied to it and flushes it before every message of its own.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::vector<std::string> words;
    for (int index = 1; index < argc; ++index) {
        std::string word;
        if (!utf8_of_wide(argv[index], &word)) {
            std::cerr << "pelx: argument " << index
                      << " is not valid UTF-16 (it holds a lone surrogate)\n";
            return exit_usage;
        }
        words.push_back(std::move(word));
    }
    UINT console_code_page = GetConsoleOutputCP();
    if (console_code_page != 0) SetConsoleOutputCP(CP_UTF8);
    int status = run_pelx(words, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    if (console_code_page != 0) SetConsoleOutputCP(console_code_page);
    return status;
}
