/*
 * Turns what was read of a file and what the shim made of it into output, either as labelled lines
 * or as one JSON document. The text forms print a line only for what is there, while the JSON
 * forms keep every field and give null for what is absent. Both forms build on the same small
 * helpers for texts, failures and broken rules, so a change in one of these shows in show and
 * explain alike. Nothing is kept between calls: each print function works from its FileRead and
 * ShimOutcome alone and writes to the stream it is given. The help text on stages is built from
 * the table of operation names, so that it follows the table.
 */
#include "display.h"

#include <iterator>
#include <string>
#include <vector>

#include "json_output.h"
#include "lib/engine/metadata_check.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure.h"
#include "src/report/failure_report.h"
#include "terminal_lines.h"

namespace {

// `index` must lie within the text. A high surrogate as the last unit has no partner, which the
// size check settles before the next unit is looked at.
bool pair_at(const std::u16string& text, size_t index) {
    return is_high_surrogate(text[index]) && index + 1 < text.size() &&
           is_low_surrogate(text[index + 1]);
}

// A text between ⟨ and ⟩, every unit as itself, so that quotes and spaces
// stand where the shim puts them; print_line escapes what a terminal would
// not show, a surrogate without its pair included.
std::string shown(const std::u16string& text) { return "\u27e8" + utf8_of(text) + "\u27e9"; }

// A JSON string holds Unicode text, in which a surrogate without its pair
// has no place (a reader may refuse it): it becomes U+FFFD.
Json json_text(const std::u16string& text) {
    // Works on a copy, in which one unit replaces one unit, so the length and the later indexes
    // stay right. The units D83D DE00 D83D keep their first two as a pair, and the third becomes
    // FFFD.
    std::u16string paired = text;
    for (size_t index = 0; index < paired.size(); ++index) {
        if (pair_at(paired, index)) {
            // Steps over the low half as well; otherwise the next round would meet it alone and
            // replace half of a good pair.
            ++index;
        } else if (is_high_surrogate(paired[index]) || is_low_surrogate(paired[index])) {
            paired[index] = 0xFFFD;
        }
    }
    return utf8_of(paired);
}

// Keeps an absent text (null) apart from an empty one (""), which a reader of the JSON can then
// tell from each other.
Json json_text(const std::optional<std::u16string>& text) {
    return text ? json_text(*text) : Json(nullptr);
}

// Counts UTF-16 units with the terminating NUL, as the text form does: a command line of 3 units
// gives 4, an empty one gives 1, and an absent one gives null.
Json units_json(const std::optional<std::u16string>& command_line) {
    return command_line ? Json(command_line->size() + 1) : Json(nullptr);
}

// Pads the name and its colon to 16 columns, so that the values line up: "size:" gets 11 spaces.
// The resize would also cut, so a name may have at most 15 characters; the longest here, "argument
// tail", has 13.
std::string label(const char* name) {
    std::string text = std::string(name) + ":";
    text.resize(16, ' ');
    return text;
}

// The length comes from `count`, not from a terminator. The message is held in a local so that it
// outlives the copy made from its bytes.
std::string message_text(FailureCode code) {
    ReportText message = message_of(code);
    return std::string(bytes_of(message), message.count);
}

// Two lines: the kind with the stage and operation the run ended in, then the message. The JSON
// form of the same facts is failure_json, which adds the numeric code and the report.
void print_failure(std::ostream& out, const ShimFailure& failure) {
    print_line(out, label("refused") + kind_name_of(failure.code) + " at stage " +
                        std::to_string(stage_of(failure.ended_in)) + " (" +
                        operation_name_of(failure.ended_in) + ")");
    print_line(out, label("message") + message_text(failure.code));
}

// Prints nothing when rule_behind names no rule, so callers need not ask first whether the file
// itself was at fault.
void print_rule(std::ostream& out, const FileRead& read, const ShimOutcome& outcome) {
    std::optional<BrokenRule> rule = rule_behind(read, outcome);
    if (rule) {
        print_line(out, label("broken rule") + std::to_string(rule->rule) + ": " + rule->what);
    }
}

Json rule_json(const FileRead& read, const ShimOutcome& outcome) {
    std::optional<BrokenRule> rule = rule_behind(read, outcome);
    if (!rule) return nullptr;
    return Json{{"number", rule->rule}, {"broken", rule->what}};
}

// Null stands for a size that is not known, where print_show writes "more than" the read limit
// instead.
Json size_json(const FileRead& read) { return read.size ? Json(*read.size) : Json(nullptr); }

Json failure_json(const std::optional<ShimFailure>& failure) {
    if (!failure) return nullptr;
    return Json{{"kind", kind_name_of(failure->code)},
                {"code", static_cast<int>(failure->code)},
                {"message", message_text(failure->code)},
                {"stage", stage_of(failure->ended_in)},
                {"operation", operation_name_of(failure->ended_in)},
                {"report", failure->report}};
}

}  // namespace

std::string stages_help() {
    // Each stage with its operations, the lines filled to help_width.
    constexpr size_t help_width = 79;
    // One entry for each run of neighbouring operations with the same stage, so operations of one
    // stage must stand side by side in the table to be joined with "and".
    std::vector<std::string> stages;
    // No stage may be numbered 0 at the head of the table: the first operation has to differ from
    // this value, because stages.back() needs an entry to add to.
    int previous = 0;
    for (int index = 0; index < static_cast<int>(std::size(operation_names)); ++index) {
        Operation operation = static_cast<Operation>(index);
        if (stage_of(operation) == previous) {
            stages.back() += std::string(" and ") + operation_name_of(operation);
        } else {
            stages.push_back(std::to_string(stage_of(operation)) + " " +
                             operation_name_of(operation));
        }
        previous = stage_of(operation);
    }
    // Greedy line filling: an item goes on the current line if the line, one space and the item
    // come to at most 79 characters. This opening has 45, so a first item of up to 33 still fits
    // beside it (45 + 1 + 33 = 79), and one of 34 starts a new line.
    std::string text = "The shim's stages, as its failures cite them:";
    size_t line_start = 0;
    for (size_t index = 0; index < stages.size(); ++index) {
        std::string item = stages[index] + (index + 1 < stages.size() ? "," : ".");
        if (text.size() - line_start + 1 + item.size() > help_width) {
            text += "\n";
            // Taken after the newline is added, so that the newline does not count towards the
            // width of the new line.
            line_start = text.size();
        } else {
            text += " ";
        }
        text += item;
    }
    return text +
           " A failure that the file itself causes also names the broken\n"
           "rule, numbered as in docs/bin-metadata.md, with the numbers that break it.";
}

const char* const texts_help =
    "Texts are shown between \u27e8 and \u27e9 exactly as the shim holds them, so every\n"
    "quote and space is where the shim puts it. With --json the output is one JSON\n"
    "object in ASCII, every character outside printable ASCII escaped; a lone\n"
    "surrogate, which JSON text cannot carry, appears there as U+FFFD.";

void print_show(std::ostream& out, const FileRead& read, const ShimOutcome& outcome) {
    std::string size = label("size");
    // The size is unset only for a file that is not a regular one and goes on past the limit, so
    // "more than" the limit is all that can be said of it.
    if (read.size) {
        size += std::to_string(*read.size) + " bytes";
    } else {
        size += "more than " + std::to_string(metadata_read_limit_bytes) + " bytes";
    }
    if (read.longer) {
        size += ", of which the shim reads the first " + std::to_string(metadata_read_limit_bytes);
    }
    print_line(out, size);
    // Metadata and failure are looked at separately, so an outcome that carries both shows what
    // was decoded and then why it was refused.
    if (outcome.metadata) {
        const DecodedMetadata& metadata = *outcome.metadata;
        print_line(out, label("target") + shown(target_path_of(metadata.target)) +
                            (has_closing_quote(metadata.target) ? " and its closing quote"
                                                                : " without a closing quote"));
        // The flag decides, not the text: an interpreter field without has_interpreter shows as
        // "none".
        print_line(out, label("interpreter") + (metadata.flags & has_interpreter
                                                    ? shown(metadata.interpreter)
                                                    : std::string("none")));
        std::string flags = label("flags") + hex_of(metadata.flags, 4);
        bool any = false;
        for (const FlagName& flag : flag_names) {
            if (metadata.flags & flag.bit) {
                flags += std::string(" ") + flag.name;
                any = true;
            }
        }
        print_line(out, flags + (any ? "" : " (no flag set)"));
    }
    if (outcome.failure) print_failure(out, *outcome.failure);
    print_rule(out, read, outcome);
}

void print_show_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome) {
    Json document = {{"accepted", !outcome.failure}, {"size", size_json(read)}};
    if (outcome.metadata) {
        const DecodedMetadata& metadata = *outcome.metadata;
        // Starts as an array, so that a decoded file with no named flag gives [] while one without
        // metadata gives null.
        Json set_flags = Json::array();
        for (const FlagName& flag : flag_names) {
            if (metadata.flags & flag.bit) set_flags.push_back(flag.name);
        }
        document["target"] = json_text(target_path_of(metadata.target));
        document["closing_quote"] = has_closing_quote(metadata.target);
        document["interpreter"] =
            metadata.flags & has_interpreter ? json_text(metadata.interpreter) : Json(nullptr);
        document["flags"] = hex_of(metadata.flags, 4);
        document["flag_names"] = set_flags;
    } else {
        // The same fields as in the branch above, set to null, so that a reader finds every name
        // whether or not the file decoded. A field added above belongs here too.
        for (const char* field :
             {"target", "closing_quote", "interpreter", "flags", "flag_names"}) {
            document[field] = nullptr;
        }
    }
    document["failure"] = failure_json(outcome.failure);
    document["rule"] = rule_json(read, outcome);
    print_json(out, document);
}

// The lines follow the order in which the run finds things. Each is left out when its stage gave
// nothing, so a refused run shows what came before the failure and then the failure.
void print_explain(std::ostream& out, const FileRead& read, const ShimOutcome& outcome) {
    if (outcome.nt_path) print_line(out, label("nt path") + shown(*outcome.nt_path));
    if (outcome.argument_tail) {
        print_line(out, label("argument tail") + shown(*outcome.argument_tail));
    }
    if (outcome.node_modules_dir) {
        print_line(out, label("node_modules") + shown(*outcome.node_modules_dir));
    }
    if (outcome.command_line) {
        print_line(out, label("command line") + shown(*outcome.command_line) + ", " +
                            std::to_string(outcome.command_line->size() + 1) +
                            " units with the NUL");
    }
    if (outcome.pel_retry) {
        print_line(out, label("pel retry") + shown(*outcome.pel_retry) + ", " +
                            std::to_string(outcome.pel_retry->size() + 1) + " units with the NUL");
    }
    if (outcome.failure) print_failure(out, *outcome.failure);
    print_rule(out, read, outcome);
}

// Needs no branches, since the helpers turn each absent value into null; the fields are therefore
// the same for an accepted run and a refused one.
void print_explain_json(std::ostream& out, const FileRead& read, const ShimOutcome& outcome) {
    print_json(out, Json{{"accepted", !outcome.failure},
                         {"nt_path", json_text(outcome.nt_path)},
                         {"argument_tail", json_text(outcome.argument_tail)},
                         {"node_modules_dir", json_text(outcome.node_modules_dir)},
                         {"command_line", json_text(outcome.command_line)},
                         {"command_line_units", units_json(outcome.command_line)},
                         {"pel_retry", json_text(outcome.pel_retry)},
                         {"pel_retry_units", units_json(outcome.pel_retry)},
                         {"failure", failure_json(outcome.failure)},
                         {"rule", rule_json(read, outcome)}});
}
