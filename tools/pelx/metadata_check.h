#pragma once

// A bin metadata file that pelx is about to write, held to everything that
// decides whether a shim can use it: the format, the rules of a usable
// target and interpreter, and the shim's own run on the bytes. `write` and
// `link` both write only what passes, and word the refusal their own way.

#include <optional>
#include <string>

#include "format/metadata_writer.h"
#include "shim_run.h"

struct CheckedMetadata {
    std::string bytes;    // the file, when the format and the rules let it be written
    std::string refused;  // why the format or the rules do not, "" when they do
    // Where the format and the rules pass: the failure the shim would end
    // with at every launch, whatever its path and arguments.
    std::optional<ShimFailure> shim_refusal;
};

CheckedMetadata checked_bin_metadata(const MetadataSpec& spec);
