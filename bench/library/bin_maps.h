#pragma once

// The bin maps that bench/link_bench.py writes beside its tree: a line for
// each command, PACKAGE, COMMAND and PATH split by tabs, the commands of a
// package on consecutive lines. Read by the library's caller and the floor.

#include <fstream>
#include <string>
#include <vector>

struct BinMapLine {
    std::string package, command, path;
};

// The lines of the file at `path`; false where there are none, or a line
// is not three fields.
inline bool read_bin_map_lines(const char* path, std::vector<BinMapLine>* lines) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find('\t');
        size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) return false;
        lines->push_back(BinMapLine{line.substr(0, first),
                                    line.substr(first + 1, second - first - 1),
                                    line.substr(second + 1)});
    }
    return !lines->empty();
}
