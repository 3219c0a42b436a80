// What 3,000 report lines cost on a console when a Windows program prints
// them through std::cout as pelx.exe does: the C runtime gives standard
// output no buffer when it is a character device (a console, NUL), so each
// byte is a write of its own, which under Wine is a request to the server
// and the console. With "buffered" standard output gets a buffer first.
//
//   console_lines.exe [buffered]
//
// Built by hand (see docs/performance.md): it measures, it is not shipped.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "buffered") == 0) {
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    }
    const std::string line = "would link pkg0000-a (package pkg0000): node pkg0000\\bin\\a.js";
    for (int index = 0; index < 3000; ++index) std::cout << line << " " << index << "\n";
    std::cout.flush();
}
