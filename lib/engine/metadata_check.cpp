/*
 * Holds metadata to the written rules first and to the shim's own decoding second, and turns a
 * shim's failure back into the rule the file breaks. For a file to be written the order is encode,
 * usability, trial decode, each step relying on the one before; rule_behind instead starts from a
 * read and an outcome already at hand.
 */
#include "lib/engine/metadata_check.h"

#include "src/format/metadata_layout.h"
#include "src/report/failure.h"
#include "src/report/failure_report.h"

bool checked_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why) {
    if (!encode_bin_metadata(spec, bytes, why)) return false;
    if (usable_by_a_launch(spec, why)) return true;
    // By now the encoding has succeeded and bytes holds a whole file, which must not stay with the
    // caller beside a refusal.
    bytes->clear();
    return false;
}

bool writable_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why) {
    if (!checked_bin_metadata(spec, bytes, why)) return false;
    std::optional<ShimFailure> at_launch = failure_at_every_launch(*bytes);
    if (!at_launch) return true;
    ReportText message = message_of(at_launch->code);
    *why = "the shim would refuse it at every launch: " +
           std::string(operation_name_of(at_launch->ended_in)) + " fails with " +
           kind_name_of(at_launch->code) + " (\"" + std::string(bytes_of(message), message.count) +
           "\")";
    bytes->clear();
    return false;
}

std::optional<ShimFailure> failure_at_every_launch(const std::string& bytes) {
    // The writer keeps to the format; the shim also needs the child's command
    // line to fit, which a target near the size limit does not.
    return decode_as_shim(bytes).failure;
}

std::optional<BrokenRule> rule_behind(const FileRead& read, const ShimOutcome& outcome) {
    // Asked before the outcome, since a run that ended without failure would otherwise give no
    // rule for a file that is too long.
    if (read.longer) return broken_rule(read.bytes, true);
    if (!outcome.failure) return std::nullopt;
    const ShimFailure& failure = *outcome.failure;
    if (failure.ended_in == Operation::decode_bin_metadata) return broken_rule(read.bytes, false);
    if (failure.ended_in != Operation::build_command_line || !outcome.command_line_needs) {
        return std::nullopt;
    }
    if (failure.code == FailureCode::metadata_invalid) return broken_rule(read.bytes, false);
    // Any other code while building the command line is not laid to the file, so no rule is given.
    if (failure.code != FailureCode::metadata_out_of_bounds) return std::nullopt;
    return BrokenRule{7,
                      "the child's command line would take " +
                          std::to_string(*outcome.command_line_needs) +
                          " units with the NUL; a Windows command line holds " +
                          std::to_string(command_line_units),
                      failure.code};
}
