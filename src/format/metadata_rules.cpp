#include "format/metadata_rules.h"

#include <cstdint>

#include "common/text_helpers.h"
#include "format/bin_flags.h"

namespace {

constexpr size_t trailer_bytes = 10;  // the two lengths and the flags
constexpr size_t smallest_bytes = 4;  // a separator and the flags
constexpr size_t smallest_with_interpreter_bytes = 16;

uint16_t unit_at(const std::string& bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                                 static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint32_t u32_at(const std::string& bytes, size_t offset) {
    return unit_at(bytes, offset) | static_cast<uint32_t>(unit_at(bytes, offset + 2)) << 16;
}

BrokenRule refused(int rule, std::string what, FailureCode failure) {
    return BrokenRule{rule, std::move(what), failure};
}

std::optional<BrokenRule> broken_rule_of_read(const std::string& read) {
    const size_t size = read.size();
    const std::string sized = "size " + std::to_string(size) + " bytes";
    if (size == 0) {
        return refused(1, "the file is empty; it needs at least 4 bytes",
                       FailureCode::metadata_invalid);
    }
    if (size % 2 != 0) return refused(1, sized + " is odd", FailureCode::metadata_invalid);
    uint16_t flags = unit_at(read, size - 2);
    if ((flags & flags_magic_mask) != flags_magic) {
        return refused(2, "last unit " + hex_of(flags, 4) + " lacks the magic 0xAB3",
                       FailureCode::metadata_invalid);
    }
    if (!(flags & has_interpreter)) {
        if (size < smallest_bytes) {
            return refused(1, sized + " is less than the 4 a file needs",
                           FailureCode::metadata_out_of_bounds);
        }
        return std::nullopt;
    }
    if (size < smallest_with_interpreter_bytes) {
        return refused(1, sized + " is less than the 16 a file with an interpreter needs",
                       FailureCode::metadata_out_of_bounds);
    }

    // The shim's tests of the two lengths, in its order.
    const uint32_t target_bytes = u32_at(read, size - trailer_bytes);
    const uint32_t interpreter_bytes = u32_at(read, size - trailer_bytes + 4);
    const std::string target = "target length " + std::to_string(target_bytes) + " bytes";
    // Past the target: its quote and the separator, 4 bytes, then the
    // interpreter text up to the trailer. The target's length counts whole
    // units, as the shim takes it.
    const uint64_t before_interpreter = static_cast<uint64_t>(target_bytes / 2) * 2 + 4;
    if (before_interpreter + trailer_bytes > size) {
        return refused(3, target + " runs past the file's " + std::to_string(size),
                       FailureCode::metadata_out_of_bounds);
    }
    const uint64_t text_bytes = size - trailer_bytes - before_interpreter;
    if (text_bytes == 0) {
        return refused(3,
                       target + " leaves no room for the interpreter text in the file's " +
                           std::to_string(size),
                       FailureCode::metadata_out_of_bounds);
    }
    if (target_bytes % 2 != 0) {
        return refused(3, target + " is odd", FailureCode::metadata_out_of_bounds);
    }
    if (interpreter_bytes != text_bytes) {
        return refused(
            3,
            "interpreter length " + std::to_string(interpreter_bytes) + " bytes differs from the " +
                std::to_string(text_bytes) + " bytes of interpreter text (" + sized + " = " +
                std::to_string(target_bytes) + " + " + std::to_string(text_bytes) + " + 14)",
            FailureCode::metadata_out_of_bounds);
    }
    const uint16_t after_target = unit_at(read, target_bytes);
    if (after_target != u'"') {
        return refused(3,
                       "the unit after the target, at byte " + std::to_string(target_bytes) +
                           ", is " + hex_of(after_target, 4) + ", not the closing quote 0x0022",
                       FailureCode::metadata_invalid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<BrokenRule> broken_rule(const std::string& read, bool longer) {
    std::optional<BrokenRule> broken = broken_rule_of_read(read);
    if (!longer) return broken;
    std::string what = "size is more than " + std::to_string(metadata_read_limit_bytes) +
                       " bytes; the shim reads the first " +
                       std::to_string(metadata_read_limit_bytes) + " alone";
    if (!broken) return BrokenRule{1, what, std::nullopt};
    // The rule stays 1 whatever the cut bytes break, but the failure is theirs, as it is the one
    // reported.
    return BrokenRule{1, what + ", and of those: " + broken->what, broken->failure};
}
