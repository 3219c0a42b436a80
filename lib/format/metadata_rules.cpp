/*
 * Tells why the bytes of a bin metadata file would be refused, as a rule number, a text with the
 * figures and a failure code. broken_rule hands the bytes to broken_rule_of_read, which goes from
 * the size to the magic, then to the two trailer lengths and the closing quote, and returns at the
 * first test that fails. The order of the tests decides which rule is named, and the early returns
 * also keep the later subtractions and indexing within the file. Nothing is kept between calls.
 */
#include "lib/format/metadata_rules.h"

#include <cstdint>

#include "lib/text/text_helpers.h"
#include "lib/text/utf16le.h"
#include "src/format/metadata_layout.h"

namespace {

// The sizes of the layout in bytes, as the rules and their messages count.
constexpr size_t smallest_bytes = smallest_units * unit_bytes;
constexpr size_t smallest_with_interpreter_bytes = smallest_with_interpreter_units * unit_bytes;
// Besides its two texts, a file with an interpreter holds the target's quote,
// the separator and the trailer.
constexpr size_t framing_with_interpreter_bytes =
    (quote_and_separator_units + trailer_units) * unit_bytes;

// What is refused through here carries a failure code; the one result without a code is built
// directly in broken_rule.
BrokenRule refused(int rule, std::string what, FailureCode failure) {
    return BrokenRule{rule, std::move(what), failure};
}

// The decoder's tests (launch/bin_metadata.cpp), in its order, over the same
// layout, each naming its rule and the numbers that break it.
std::optional<BrokenRule> broken_rule_of_read(const std::string& read) {
    const size_t size = read.size();
    const std::string sized = "size " + std::to_string(size) + " bytes";
    const std::string smallest = std::to_string(smallest_bytes);
    if (size == 0) {
        return refused(1, "the file is empty; it needs at least " + smallest + " bytes",
                       FailureCode::metadata_invalid);
    }
    if (size % unit_bytes != 0) {
        return refused(1, sized + " is odd", FailureCode::metadata_invalid);
    }
    // The size is even and not zero by now, so the units are whole and back() has one to give.
    const std::u16string units = utf16le_units(read);
    const size_t unit_count = units.size();
    const BinFlags flags = units.back();
    // The magic is tested before the unit count, so a short file whose last unit lacks it is named
    // under rule 2, not under rule 1.
    if ((flags & flags_magic_mask) != flags_magic) {
        return refused(2,
                       "last unit " + hex_of(flags, 4) + " lacks the magic " +
                           hex_of(flags_magic >> flag_bits, 1),
                       FailureCode::metadata_invalid);
    }
    if (!(flags & has_interpreter)) {
        if (unit_count < smallest_units) {
            return refused(1, sized + " is less than the " + smallest + " a file needs",
                           FailureCode::metadata_out_of_bounds);
        }
        return std::nullopt;
    }
    // Must stand before trailer_start is computed: the subtraction is unsigned and would wrap on a
    // file shorter than the trailer.
    if (unit_count < smallest_with_interpreter_units) {
        return refused(1,
                       sized + " is less than the " +
                           std::to_string(smallest_with_interpreter_bytes) +
                           " a file with an interpreter needs",
                       FailureCode::metadata_out_of_bounds);
    }

    // The shim's tests of the two lengths, in its order.
    const size_t trailer_start = unit_count - trailer_units;
    // The target's length comes first, the interpreter's length_units later, both in bytes. For
    // the target "a.b" and the interpreter text "node " the file has 15 units: the target is 6
    // bytes, the trailer starts at unit 10, the interpreter at unit 5, which leaves 10 bytes of
    // text, and 30 = 6 + 10 + 14.
    const uint32_t target_bytes = trailer_length_at(&units[trailer_start]);
    const uint32_t interpreter_bytes = trailer_length_at(&units[trailer_start + length_units]);
    const std::string target = "target length " + std::to_string(target_bytes) + " bytes";
    const size_t interpreter_start = interpreter_start_of(target_bytes);
    // Keeps the subtraction below from wrapping; starting exactly at the trailer passes here and
    // is refused next, as an empty text.
    if (interpreter_start > trailer_start) {
        return refused(3, target + " runs past the file's " + std::to_string(size),
                       FailureCode::metadata_out_of_bounds);
    }
    const size_t text_bytes = (trailer_start - interpreter_start) * unit_bytes;
    if (text_bytes == 0) {
        return refused(3,
                       target + " leaves no room for the interpreter text in the file's " +
                           std::to_string(size),
                       FailureCode::metadata_out_of_bounds);
    }
    // Comes after the range tests, so a target length that is both odd and too large is reported
    // as running past the file.
    if (target_bytes % unit_bytes != 0) {
        return refused(3, target + " is odd", FailureCode::metadata_out_of_bounds);
    }
    if (interpreter_bytes != text_bytes) {
        return refused(3,
                       "interpreter length " + std::to_string(interpreter_bytes) +
                           " bytes differs from the " + std::to_string(text_bytes) +
                           " bytes of interpreter text (" + sized + " = " +
                           std::to_string(target_bytes) + " + " + std::to_string(text_bytes) +
                           " + " + std::to_string(framing_with_interpreter_bytes) + ")",
                       FailureCode::metadata_out_of_bounds);
    }
    // The closing quote, which the shim tests as it builds the command line.
    const char16_t after_target = units[target_bytes / unit_bytes];
    // The index is within the file because the target was shown above to end before the trailer.
    if (after_target != u'"') {
        return refused(3,
                       "the unit after the target, at byte " + std::to_string(target_bytes) +
                           ", is " + hex_of(after_target, 4) + ", not the closing quote " +
                           hex_of(u'"', 4),
                       FailureCode::metadata_invalid);
    }
    return std::nullopt;
}

}  // namespace

// For a file that goes on beyond the limit the rule is 1 even when the part read breaks another
// one; that other finding survives in the text and in the failure code.
std::optional<BrokenRule> broken_rule(const std::string& read, bool longer) {
    std::optional<BrokenRule> broken = broken_rule_of_read(read);
    if (!longer) return broken;
    std::string what = "size is more than " + std::to_string(metadata_read_limit_bytes) +
                       " bytes; the shim reads the first " +
                       std::to_string(metadata_read_limit_bytes) + " alone";
    if (!broken) return BrokenRule{1, what, std::nullopt};
    return BrokenRule{1, what + ", and of those: " + broken->what, broken->failure};
}
