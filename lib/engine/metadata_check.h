#pragma once

// A bin metadata file that pelx is about to write, held to everything that
// decides whether a shim can use it: the format and the rules of a usable
// target and interpreter (checked_bin_metadata), and the shim's own run on
// the bytes (failure_at_every_launch). `write` and `link` both write only what
// passes both, and word a refusal their own way. For a file read (show,
// explain), the rule it breaks where the shim refuses it (rule_behind).

#include <optional>
#include <string>

#include "lib/engine/file_access.h"
#include "lib/engine/shim_run.h"
#include "lib/format/metadata_rules.h"
#include "lib/format/metadata_writer.h"

// Sets `bytes` to the file of `spec` where the format and the rules let it be
// written; gives false, with `why`, where they do not.
bool checked_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why);

// checked_bin_metadata, and the file refused too where the shim would refuse
// it at every launch, the reason naming the operation, the kind and its
// message: what `pelx write` and the library's encoding write.
bool writable_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why);

// The failure the shim would end with at every launch, whatever its path and
// arguments, for a file of checked_bin_metadata; nothing when it would not.
std::optional<ShimFailure> failure_at_every_launch(const std::string& bytes);

// The rule of docs/bin-metadata.md behind the outcome's failure, where the
// file itself is at fault: its decoding, the closing quote of its target, a
// child's command line too long for Windows (rule 7, with the outcome's
// node_modules directory and argument tail, or the shortest ones). A file
// longer than the shim reads breaks rule 1 whatever the shim makes of it.
std::optional<BrokenRule> rule_behind(const FileRead& read, const ShimOutcome& outcome);
