#pragma once

// The Node.js for Windows of each line that users run, as pinned and kept in
// the user's cache (scripts/fetch-node), and whether it starts under the
// Wine of this suite.

#include <ostream>
#include <string>

#include "wine_session.h"

namespace e2e {

struct NodeLine {
    int line;           // the major version: 22, 24
    const char* image;  // node.exe in the cache
};

inline constexpr NodeLine node_lines[] = {
#include "node_lines.inc"
};

// Node.js 24 does not start under Wine 8: V8 stops at once with "Fatal
// process out of memory: SegmentedTable::InitializeTable (subspace
// allocation)" and exit code 3, its reservation of a part of the address
// space refused. Under Wine 10 it starts.
constexpr int first_line_wine_8_cannot_start = 24;
constexpr bool starts_under_this_wine(int line) {
    return wine::wine_version >= 10 || line < first_line_wine_8_cannot_start;
}

// The newest pinned line that starts here: the one the tests of today's
// packages and of npm run.
inline NodeLine newest_line_that_starts() {
    NodeLine newest{0, nullptr};
    for (const NodeLine& line : node_lines) {
        if (starts_under_this_wine(line.line) && line.line > newest.line) newest = line;
    }
    return newest;
}

inline std::string line_name(int line) { return "node" + std::to_string(line); }
inline void PrintTo(const NodeLine& line, std::ostream* out) { *out << line_name(line.line); }

}  // namespace e2e
