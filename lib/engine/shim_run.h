#pragma once

// Runs the shim's own shim_main on a bin metadata file, once, inside the
// scripted process, so that what pelx says is what the shim does. The stage
// marks of the run say where it ended; a run that ended before the launch was
// ended by `fail`, and the outcome then holds the failure the run recorded,
// with whatever the earlier stages handed on.

#include <optional>
#include <string>

#include "lib/scripted/scripted_process.h"
#include "src/launch/stages.h"
#include "src/report/failure.h"

struct ShimFailure {
    FailureCode code;
    std::string report;  // the bytes the shim writes to standard error
    Operation ended_in;  // the operation that called `fail`, before the launch
};

struct ShimOutcome {
    std::optional<ShimFailure> failure;
    std::optional<std::u16string> nt_path;
    std::optional<std::u16string> argument_tail;
    std::optional<std::u16string> node_modules_dir;
    std::optional<DecodedMetadata> metadata;
    // The units, with the NUL, of the parts that build_command_line joins.
    std::optional<size_t> command_line_needs;
    std::optional<std::u16string> command_line;  // without its terminating NUL
    std::optional<std::u16string> pel_retry;     // the retry's command line, without the NUL
};

// A decoded target as the file holds it: normally its path and the closing
// quote that the shim tests for.
inline bool has_closing_quote(const std::u16string& target) {
    return !target.empty() && target.back() == u'"';
}

inline std::u16string target_path_of(const std::u16string& target) {
    return has_closing_quote(target) ? target.substr(0, target.size() - 1) : target;
}

// Runs the shim with `bytes` as its file (one read of at most
// metadata_read_limit_bytes) from an image path whose node_modules directory is the shortest any
// launch can have, a lone backslash, and with no arguments: the shortest command line. A file
// refused here is refused at every launch, whatever the shim's path.
ShimOutcome decode_as_shim(const std::string& bytes);

// Runs the shim started from `image_path` with `own_command_line`, its bin
// metadata file holding `bytes`, with a first launch that does not find its
// program, to learn the command line of the `pel` retry where the shim makes
// one.
ShimOutcome explain_as_shim(const std::string& bytes, const std::u16string& image_path,
                            const std::u16string& own_command_line);
