#pragma once

// A bin metadata file that pelx is about to write, held to everything that
// decides whether a shim can use it: the format and the rules of a usable
// target and interpreter (checked_bin_metadata), and the shim's own run on
// the bytes (refused_by_the_shim). `write` and `link` both write only what
// passes both, and word a refusal their own way. For a file read (show,
// explain), the rule it breaks where the shim refuses it (rule_behind).

#include <optional>
#include <string>

#include "file_access.h"
#include "format/metadata_rules.h"
#include "format/metadata_writer.h"
#include "shim_run.h"

struct CheckedMetadata {
    std::string bytes;    // the file, when the format and the rules let it be written
    std::string refused;  // why the format or the rules do not, "" when they do
};

CheckedMetadata checked_bin_metadata(const MetadataSpec& spec);

// The failure the shim would end with at every launch, whatever its path and
// arguments, for a file of checked_bin_metadata; nothing when it would not.
std::optional<ShimFailure> refused_by_the_shim(const std::string& bytes);

// The rule of docs/bin-metadata.md behind the outcome's failure, where the
// file itself is at fault: its decoding, the closing quote of its target, a
// child's command line too long for Windows (rule 7, with the outcome's
// node_modules directory and argument tail, or the shortest ones). A file
// longer than the shim reads breaks rule 1 whatever the shim makes of it.
std::optional<BrokenRule> rule_behind(const FileRead& read, const ShimOutcome& outcome);
