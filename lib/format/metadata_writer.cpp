/*
 * Builds the bytes of a bin metadata file from a MetadataSpec and judges whether a spec makes
 * sense on a command line. encode_bin_metadata checks how the flags and the interpreter fit
 * together, then lays out the target, a quote, a separator, the optional interpreter with its two
 * lengths, and the flags. The contents of the texts are judged apart from that, by
 * usable_by_a_launch, so a caller that wants both answers has to call both. Failures come back as
 * false with a reason, except from metadata_bytes, which throws.
 */
#include "lib/format/metadata_writer.h"

#include <cstdint>
#include <stdexcept>

#include "lib/text/text_helpers.h"
#include "lib/text/utf16le.h"
#include "src/format/metadata_layout.h"

namespace {

void put_unit(std::string* bytes, char16_t unit) { *bytes += utf16le_bytes({&unit, 1}); }

// The low unit goes first, so the value is little-endian as a whole: 0x00012345 becomes the units
// 0x2345 and 0x0001, the bytes 45 23 01 00.
void put_u32(std::string* bytes, uint32_t value) {
    put_unit(bytes, static_cast<char16_t>(value & 0xFFFF));
    put_unit(bytes, static_cast<char16_t>(value >> 16));
}

void put_text(std::string* bytes, const std::u16string& text) {
    for (char16_t unit : text) put_unit(bytes, unit);
}

constexpr char16_t separator_unit = 0;

// Whether `text` is free of control characters; false, with why, when not.
bool free_of_control_characters(const char* what, const std::u16string& text, std::string* why) {
    for (char16_t unit : text) {
        // This covers the NUL unit too, which would end the command line early.
        if (unit < 0x20) {
            *why = std::string(what) + " holds the control character " + unit_name(unit) +
                   ", which no Windows file name can hold, so the shim could start nothing";
            return false;
        }
    }
    return true;
}

// The empty target is refused first, which is what allows back() further down.
bool usable_target(const MetadataSpec& spec, std::string* why) {
    const std::u16string& target = spec.target;
    if (target.empty()) {
        *why = spec.no_node_modules_prefix
                   ? "the target is empty, so the child's command line would begin with an "
                     "empty program name"
                   : "the target is empty, so the child's command line would name the "
                     "node_modules directory, whose last backslash escapes the closing quote";
        return false;
    }
    if (!free_of_control_characters("the target", target, why)) return false;
    if (target.find(u'"') != std::u16string::npos) {
        *why =
            "the target holds a double quote; the shim puts the target between double "
            "quotes, so the child would read the path as ending there";
        return false;
    }
    if (target.back() == u'\\') {
        *why =
            "the target ends in a backslash, which escapes the closing quote that the "
            "shim puts after it";
        return false;
    }
    return true;
}

bool usable_interpreter(const MetadataSpec& spec, std::string* why) {
    if (!spec.has_interpreter) return true;
    if (!free_of_control_characters("the interpreter", spec.interpreter, why)) return false;
    // Pairs of quotes are fine, as around a program path with spaces; the parity alone is tested,
    // not where the quotes stand.
    size_t quotes = 0;
    for (char16_t unit : spec.interpreter) quotes += unit == u'"';
    if (quotes % 2 != 0) {
        *why =
            "the interpreter holds an odd number of double quotes; the one left open would "
            "pair with the target's opening quote";
        return false;
    }
    return true;
}

}  // namespace

// The target may be empty here: link_rules.cpp passes an empty one and leaves it for its caller to
// fill in.
MetadataSpec node_script_metadata(std::u16string target) {
    MetadataSpec spec;
    spec.target = std::move(target);
    spec.has_interpreter = true;
    spec.interpreter = u"node";
    spec.interpreter_is_node = true;
    return spec;
}

// On failure *bytes is left as it was, since the file is built in a local string and moved out at
// the end. Without has_interpreter, the text in spec.interpreter is ignored.
bool encode_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why) {
    if (!spec.has_interpreter && (spec.interpreter_is_node || spec.interpreter_is_runtime)) {
        *why = std::string(!spec.interpreter_is_runtime ? "--node needs"
                           : !spec.interpreter_is_node  ? "--runtime needs"
                                                        : "--node and --runtime need") +
               " --interpreter";
        return false;
    }
    if (spec.has_interpreter && spec.interpreter.empty()) {
        *why = "the interpreter is empty";
        return false;
    }
    // The retry writes "pel" over units 1 to 3 of the command line and starts
    // it one unit later, which is only right for an interpreter text that
    // starts with "node".
    if (spec.interpreter_is_node && spec.interpreter.compare(0, 4, u"node") != 0) {
        *why = "--node needs an interpreter that begins with \"node\"";
        return false;
    }

    BinFlags flags = flags_magic;
    if (spec.has_interpreter) flags |= has_interpreter;
    if (spec.interpreter_is_node) flags |= interpreter_is_node;
    if (spec.interpreter_is_runtime) flags |= interpreter_is_runtime;
    if (spec.no_node_modules_prefix) flags |= no_node_modules_prefix;

    std::string out;
    put_text(&out, spec.target);
    put_unit(&out, u'"');
    put_unit(&out, separator_unit);
    if (spec.has_interpreter) {
        // The added space separates the interpreter from the quoted target and counts in the
        // interpreter's length.
        std::u16string interpreter_text = spec.interpreter + u" ";
        put_text(&out, interpreter_text);
        // Lengths are in bytes, hence the doubling. The target "a.js" with "node" gives 8 and 10,
        // in a file of 4 + 1 + 1 + 5 + 2 + 2 + 1 = 16 units, or 32 bytes.
        put_u32(&out, static_cast<uint32_t>(spec.target.size() * 2));
        put_u32(&out, static_cast<uint32_t>(interpreter_text.size() * 2));
    }
    // The flags must be the last unit, because a reader finds them from the end of the file before
    // it knows any length.
    put_unit(&out, flags);
    if (out.size() > metadata_read_limit_bytes) {
        *why = "the file would be " + std::to_string(out.size()) +
               " bytes; the shim reads at most " + std::to_string(metadata_read_limit_bytes);
        return false;
    }
    *bytes = std::move(out);
    return true;
}

// The target is judged first, so when both texts are unusable the reason given is the target's.
bool usable_by_a_launch(const MetadataSpec& spec, std::string* why) {
    return usable_target(spec, why) && usable_interpreter(spec, why);
}

// Throws for what encode_bin_metadata refuses; it does not ask usable_by_a_launch, so a spec with
// an odd quote still gives bytes.
std::string metadata_bytes(const MetadataSpec& spec) {
    std::string bytes, why;
    if (!encode_bin_metadata(spec, &bytes, &why)) throw std::invalid_argument(why);
    return bytes;
}
