#pragma once

// The reader's side of the rules a bin metadata file must satisfy, numbered
// as docs/bin-metadata.md numbers them: for a file the shim refuses, the rule
// it breaks and the numbers that break it, tested in the shim's own order, so
// that the rule named is the one behind the failure the shim reports.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "src/format/metadata_layout.h"
#include "src/report/failure.h"

struct BrokenRule {
    int rule;          // its number in docs/bin-metadata.md
    std::string what;  // for example "size 999 bytes is odd"
    // What the shim reports for it; nothing for a file longer than the shim
    // reads whose first metadata_read_limit_bytes the shim happens to accept.
    std::optional<FailureCode> failure;
};

// `read` is what the shim reads of the file, at most its first
// metadata_read_limit_bytes; `longer` tells that the file goes on beyond
// them. Gives nothing for a file that the shim's decoding and its test of the
// target's closing quote accept.
std::optional<BrokenRule> broken_rule(const std::string& read, bool longer);
