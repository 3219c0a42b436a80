#include "lib/format/metadata_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "lib/format/metadata_writer.h"
#include "src/launch/bin_metadata.h"

namespace {

// The worked example of docs/bin-metadata.md: target tool\cli.js (T = 22),
// interpreter "node " (A = 10), 46 bytes.
std::string worked_example() { return metadata_bytes(node_script_metadata(u"tool\\cli.js")); }

// Overwrites four bytes, lowest first, in its own copy: 0x10016 is stored as 16 00 01 00. In the
// worked example the target length lies at byte 36 and the interpreter length at 40, just before
// the flags at 44.
std::string with_u32_at(std::string bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return bytes;
}

// Appends whole pieces and cuts the surplus, so 999 bytes of "ab" end in "a". The piece must not
// be empty, or the loop would not end.
std::string repeated(const std::string& piece, size_t size) {
    std::string bytes;
    while (bytes.size() < size) bytes += piece;
    bytes.resize(size);
    return bytes;
}

// What the shim's decoder says of the bytes the shim reads: its report's
// message, or "" when it accepts them.
std::string decoder_says(const std::string& read) {
    // Being static, the buffer keeps bytes of earlier calls past the end of the current ones; the
    // unit count passed to the decoder is what bounds them. The input must fit in the buffer.
    static char16_t buffer[metadata_buffer_units];
    ProcessScript scenario;
    RecordedRun run = recorded_run(scenario, [&] {
        std::memcpy(buffer, read.data(), read.size());
        // An odd byte count is read as no unit at all.
        decode_bin_metadata(buffer, read.size() % 2 == 0 ? read.size() / 2 : 0);
        // Reached only when the decoder returns, that is, when it accepts the bytes. Exit code 0
        // then sets this apart from the 255 of a reported failure.
        RtlExitUserProcess(0);
    });
    return run.exit_code == 255 ? reported_message(run) : "";
}

}  // namespace

TEST(MetadataRules, NameTheRuleAndTheNumbersBehindEachRefusal) {
    const std::string invalid = message_text(FailureCode::metadata_invalid);
    const std::string bounds = message_text(FailureCode::metadata_out_of_bounds);
    std::string no_quote = worked_example();
    // The target fills bytes 0 to 21, so byte 22 is the low half of the closing quote. Its high
    // half stays zero, which makes the unit 0x0078.
    no_quote[22] = 'x';
    // Most a file can hold: 32,767 target units, the quote, the separator
    // and the flags.
    std::string largest = repeated("a\0", 65534) + std::string("\"\0\0\0\x30\xAB", 6);
    // The field longer says that the file goes on past the bytes in read. The fields decoder and
    // failure are stated apart because they can differ: without the closing quote the decoder
    // accepts the bytes, yet broken_rule still names metadata_invalid.
    struct Case {
        const char* what;
        std::string read;
        bool longer;
        int rule;
        std::string says;
        std::string decoder;  // "" where the decoder accepts what is read
        std::optional<FailureCode> failure;
    } cases[] = {
        {"empty", "", false, 1, "the file is empty; it needs at least 4 bytes", invalid,
         FailureCode::metadata_invalid},
        {"999 bytes", repeated("ab", 999), false, 1, "size 999 bytes is odd", invalid,
         FailureCode::metadata_invalid},
        {"1,000 bytes of MZ", repeated("MZ", 1000), false, 2,
         "last unit 0x5A4D lacks the magic 0xAB3", invalid, FailureCode::metadata_invalid},
        {"flags with their bytes swapped", std::string("\"\0\0\0\xAB\x30", 6), false, 2,
         "last unit 0x30AB lacks the magic 0xAB3", invalid, FailureCode::metadata_invalid},
        {"the flags alone", std::string("\x30\xAB", 2), false, 1,
         "size 2 bytes is less than the 4 a file needs", bounds,
         FailureCode::metadata_out_of_bounds},
        {"14 bytes with an interpreter", worked_example().substr(32), false, 1,
         "size 14 bytes is less than the 16 a file with an interpreter needs", bounds,
         FailureCode::metadata_out_of_bounds},
        {"a target length past the end", with_u32_at(worked_example(), 36, 200), false, 3,
         "target length 200 bytes runs past the file's 46", bounds,
         FailureCode::metadata_out_of_bounds},
        {"a target length with a high half", with_u32_at(worked_example(), 36, 0x10016), false, 3,
         "target length 65558 bytes runs past the file's 46", bounds,
         FailureCode::metadata_out_of_bounds},
        {"no room for an interpreter", with_u32_at(worked_example(), 36, 32), false, 3,
         "target length 32 bytes leaves no room for the interpreter text in the file's 46", bounds,
         FailureCode::metadata_out_of_bounds},
        {"an odd target length", with_u32_at(worked_example(), 36, 23), false, 3,
         "target length 23 bytes is odd", bounds, FailureCode::metadata_out_of_bounds},
        {"an interpreter length that does not add up", with_u32_at(worked_example(), 40, 12), false,
         3,
         "interpreter length 12 bytes differs from the 10 bytes of interpreter text "
         "(size 46 bytes = 22 + 10 + 14)",
         bounds, FailureCode::metadata_out_of_bounds},
        {"no closing quote after the target", no_quote, false, 3,
         "the unit after the target, at byte 22, is 0x0078, not the closing quote 0x0022", "",
         FailureCode::metadata_invalid},
        {"longer than the shim reads", repeated("MZ", 65540), true, 1,
         "size is more than 65540 bytes; the shim reads the first 65540 alone, and of those: "
         "last unit 0x5A4D lacks the magic 0xAB3",
         invalid, FailureCode::metadata_invalid},
        {"longer, and what the shim reads is a file", largest, true, 1,
         "size is more than 65540 bytes; the shim reads the first 65540 alone", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<BrokenRule> broken = broken_rule(c.read, c.longer);
        // Must be an ASSERT, as the lines below dereference the optional; a miss ends the whole
        // test, later rows included.
        ASSERT_TRUE(broken.has_value());
        EXPECT_EQ(broken->rule, c.rule);
        EXPECT_EQ(broken->what, c.says);
        EXPECT_EQ(broken->failure, c.failure);
        EXPECT_EQ(decoder_says(c.read), c.decoder);
    }
}

TEST(MetadataRules, FindNothingInFilesTheShimAccepts) {
    MetadataSpec direct;
    direct.target = u"eslint\\bin\\eslint.exe";
    // Without an interpreter the shim takes the target as it stands, quote
    // or none (rule 4 is the writer's to keep).
    std::string unquoted = std::string("ab\0\0\x30\xAB", 6);
    for (const std::string& read : {worked_example(), metadata_bytes(direct), unquoted}) {
        EXPECT_EQ(decoder_says(read), "");
        // False means the bytes are the whole file, so no complaint about size can arise.
        EXPECT_FALSE(broken_rule(read, false).has_value());
    }
}
