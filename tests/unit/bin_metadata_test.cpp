/*
 * Checks the shim's handling of its NAME.pelx file in the order a launch uses it: building the NT
 * path from the image path, opening the file, reading it into a fixed buffer, and decoding target,
 * interpreter and flags in place. Each step runs inside recorded_run, which plays a scripted
 * process and records its system calls, so the tests can compare exact call lines as well as
 * results. A step that succeeds is followed by the test's own RtlExitUserProcess(0), while a
 * failed step reports its message and ends the run with 255. Values to be checked after the run
 * are therefore copied out of the lambda before that exit.
 */
#include "src/launch/bin_metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "lib/text/utf16le.h"
#include "src/report/failure_report.h"

namespace {

// Each unit is laid down low byte first, as in the file: 0xAB34 becomes the bytes 34 AB.
std::string bytes_of_units(const std::vector<char16_t>& units) {
    return utf16le_bytes({units.data(), units.size()});
}

// Decodes `bytes` as if read from the file: the result, or the report's
// first line when decoding fails.
struct Decoded {
    // Empty when decoding succeeded; otherwise the other fields keep their defaults, because the
    // run ended before they were filled.
    std::string failure;
    std::u16string target;
    std::u16string interpreter;
    BinFlags flags = 0;
};

// The decoder gets a count in units, so an odd last byte is dropped both from the copy and from
// the count. `bytes` must fit the buffer, 65,540 bytes at most, since the copy does not check it.
Decoded decode(const std::string& bytes) {
    Decoded decoded;
    ProcessScript scenario;
    // Being static, the buffer keeps what earlier calls left in it. Only the count passed to the
    // decoder separates this input from those leftovers.
    static char16_t buffer[metadata_buffer_units];
    RecordedRun run = recorded_run(scenario, [&] {
        std::memcpy(buffer, bytes.data(), bytes.size() & ~size_t{1});
        BinMetadata metadata = decode_bin_metadata(buffer, bytes.size() / 2);
        // The target is a slice of the buffer itself, from its first unit, not a copy. Its text
        // must be taken before the buffer is filled again.
        EXPECT_EQ(metadata.target.units, buffer);
        decoded.target = text_of(metadata.target);
        decoded.interpreter = text_of(metadata.interpreter);
        decoded.flags = metadata.flags;
        RtlExitUserProcess(0);
    });
    // Exit code 255 means a failure was reported in place of the exit with 0 that closes the
    // lambda.
    if (run.exit_code == 255) decoded.failure = reported_message(run);
    return decoded;
}

const std::string invalid = message_text(FailureCode::metadata_invalid);
const std::string bounds = message_text(FailureCode::metadata_out_of_bounds);

}  // namespace

TEST(MetadataPath, ReplacesTheLastThreeUnitsBehindTheNtPrefix) {
    struct Case {
        std::u16string image_path;
        std::u16string nt_path;
    } cases[] = {
        {u"C:\\p\\node_modules\\X\\tool.exe", u"\\??\\C:\\p\\node_modules\\X\\tool.pelx"},
        {u"C:\\x\\a.EXE", u"\\??\\C:\\x\\a.pelx"},
        {u"C:\\t\\toolexe", u"\\??\\C:\\t\\toolpelx"},
        {u"abc", u"\\??\\pelx"},
        // Paths already in NT or device form keep what follows the prefix.
        {u"\\??\\C:\\p\\t.exe", u"\\??\\C:\\p\\t.pelx"},
        {u"\\\\?\\C:\\p\\t.exe", u"\\??\\C:\\p\\t.pelx"},
        {u"\\\\.\\C:\\p\\t.exe", u"\\??\\C:\\p\\t.pelx"},
        {u"\\\\?\\UNC\\server\\share\\p\\node_modules\\.bin\\tool.exe",
         u"\\??\\UNC\\server\\share\\p\\node_modules\\.bin\\tool.pelx"},
        // A shim on a network share is reached through the UNC device.
        {u"\\\\server\\share\\p\\node_modules\\.bin\\tool.exe",
         u"\\??\\UNC\\server\\share\\p\\node_modules\\.bin\\tool.pelx"},
        {u"\\\\s\\x.exe", u"\\??\\UNC\\s\\x.pelx"},
    };
    for (Case& c : cases) {
        ProcessScript scenario;
        static char16_t buffer[metadata_buffer_units];
        std::u16string path;
        RecordedRun run = recorded_run(scenario, [&] {
            WideSlice nt_path = metadata_path_for(slice_of(c.image_path), buffer);
            EXPECT_EQ(nt_path.units, buffer);
            path = text_of(nt_path);
            RtlExitUserProcess(0);
        });
        EXPECT_EQ(path, c.nt_path) << utf8_of(c.image_path);
        // The one call recorded is the exit made by the lambda itself.
        EXPECT_EQ(run.calls.size(), 1u);  // no system call before the open
    }
}

// Three units are the least that can be replaced, so shorter paths are refused. At the other end,
// 32,762 units give a path of 32,767, the longest accepted here, and one unit more is refused.
TEST(MetadataPath, TooShortOrTooLongImagePathsCannotBeOpened) {
    struct Case {
        size_t units;
        bool opens;
    } cases[] = {{0, false},    {1, false},     {2, false},    {3, true},
                 {32762, true}, {32763, false}, {40000, false}};
    for (const Case& c : cases) {
        ProcessScript scenario;
        std::u16string image(c.units, u'a');
        static char16_t buffer[metadata_buffer_units];
        size_t count = 0;
        RecordedRun run = recorded_run(scenario, [&] {
            count = metadata_path_for(slice_of(image), buffer).count;
            RtlExitUserProcess(0);
        });
        if (c.opens) {
            EXPECT_EQ(run.exit_code, 0u) << c.units;
            EXPECT_EQ(count, c.units + 5);
        } else {
            EXPECT_EQ(reported_message(run), message_text(FailureCode::metadata_open_failed))
                << c.units;
            // The first call recorded already belongs to the failure report, so the path was
            // refused before any attempt to open a file.
            EXPECT_EQ(call_names(run).front(), "GetConsoleMode") << c.units;
        }
    }
    // The UNC form is two units longer and meets the same limit.
    ProcessScript scenario;
    // This path has 2 + 32,761 = 32,763 units. As a share it grows by 7, not 5, and would reach
    // 32,770.
    std::u16string unc = u"\\\\" + std::u16string(32761, u'a');
    RecordedRun run = recorded_run(scenario, [&] {
        static char16_t buffer[metadata_buffer_units];
        metadata_path_for(slice_of(unc), buffer);
        RtlExitUserProcess(0);
    });
    EXPECT_EQ(reported_message(run), message_text(FailureCode::metadata_open_failed));
}

// The name's length is counted in bytes without a NUL: the path has 33 units, hence 66. A change
// to any argument of the open shows here as a difference in the recorded line.
TEST(OpenBinMetadata, OpensWithExactlyTheseParameters) {
    ProcessScript scenario = shim_scenario(u"C:\\p\\node_modules\\X\\tool.exe", u"tool", "");
    HANDLE handle = nullptr;
    RecordedRun run = recorded_run(scenario, [&] {
        static char16_t buffer[metadata_buffer_units];
        handle = open_bin_metadata(slice_of(scenario.image_path), buffer);
        RtlExitUserProcess(0);
    });
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(run.calls.front(),
              "NtCreateFile \\??\\C:\\p\\node_modules\\X\\tool.pelx handle=0x0 access=0x120089 "
              "oa.Length=48 oa.RootDirectory=0x0 oa.Attributes=0x0 oa.SecurityDescriptor=0x0 "
              "oa.SecurityQualityOfService=0x0 name.Length=66 name.MaximumLength=66 io.zeroed=1 "
              "allocation=0x0 file_attributes=0x80 share=0x7 disposition=0x1 options=0x60 ea=0x0 "
              "ea_length=0");
}

// Only a missing name has a message of its own; a missing directory is reported like any other
// failed open. The informational status 0x00000103 is positive as an NTSTATUS, so a test for
// negative values alone would let it pass as an opened file.
TEST(OpenBinMetadata, MapsTheOpenStatus) {
    struct Case {
        NTSTATUS status;
        FailureCode code;
    } cases[] = {
        {STATUS_OBJECT_NAME_NOT_FOUND, FailureCode::metadata_not_found},
        {static_cast<NTSTATUS>(0xC000003A), FailureCode::metadata_open_failed},  // path not found
        {static_cast<NTSTATUS>(0xC0000022), FailureCode::metadata_open_failed},  // access denied
        {static_cast<NTSTATUS>(0x00000103), FailureCode::metadata_open_failed},  // informational
        {static_cast<NTSTATUS>(0x80000005), FailureCode::metadata_open_failed},  // warning
    };
    for (const Case& c : cases) {
        ProcessScript scenario = shim_scenario(u"C:\\p\\node_modules\\X\\tool.exe", u"tool", "");
        scenario.files[0].open_status = c.status;
        RecordedRun run = recorded_run(scenario, [&] {
            static char16_t buffer[metadata_buffer_units];
            open_bin_metadata(slice_of(scenario.image_path), buffer);
            RtlExitUserProcess(0);
        });
        EXPECT_EQ(reported_message(run), message_text(c.code)) << std::hex << c.status;
    }
}

TEST(ReadBinMetadata, CountsWholeUnitsAndClosesTheHandle) {
    struct Case {
        const char* what;
        std::string content;
        NTSTATUS read_status;
        size_t units;  // SIZE_MAX: the read fails
        bool empty_read_succeeds = false;
    } cases[] = {
        {"end of file", "", STATUS_SUCCESS, 0},
        {"success with no bytes", "", STATUS_SUCCESS, 0, true},
        {"odd byte count", "abc", STATUS_SUCCESS, 0},
        {"even byte count", "abcd", STATUS_SUCCESS, 2},
        {"longer than the buffer", std::string(70000, 'x'), STATUS_SUCCESS, 32770},
        {"failing read", "abcd", static_cast<NTSTATUS>(0xC0000185), SIZE_MAX},
        // Only success counts: an informational or warning status is a failure.
        {"pending", "abcd", static_cast<NTSTATUS>(0x00000103), SIZE_MAX},
        {"buffer overflow warning", "abcd", static_cast<NTSTATUS>(0x80000005), SIZE_MAX},
    };
    for (const Case& c : cases) {
        ProcessScript scenario = shim_scenario(u"C:\\p\\b\\t.exe", u"t", c.content);
        scenario.files[0].read_status = c.read_status;
        scenario.files[0].empty_read_succeeds = c.empty_read_succeeds;
        // SIZE_MAX stays in place when the read fails, because the run then ends before
        // read_bin_metadata returns a count.
        size_t units = SIZE_MAX;
        RecordedRun run = recorded_run(scenario, [&] {
            static char16_t buffer[metadata_buffer_units];
            HANDLE file = open_bin_metadata(slice_of(scenario.image_path), buffer);
            units = read_bin_metadata(file, buffer);
            RtlExitUserProcess(0);
        });
        EXPECT_EQ(units, c.units) << c.what;
        // Stops the test here if the run was cut short, since the checks below index calls 1 and
        // 2. Call 0 is the open.
        ASSERT_GE(run.calls.size(), 3u);
        EXPECT_EQ(run.calls[1],
                  "NtReadFile handle=0x100 length=65540 event=0x0 apc=0x0 context=0x0 io.zeroed=1 "
                  "offset=0x0 key=0x0")
            << c.what;
        if (c.units == SIZE_MAX) {
            // The process ends with the handle still open.
            EXPECT_EQ(reported_message(run), message_text(FailureCode::metadata_read_failed));
            EXPECT_EQ(run.calls[2].rfind("GetConsoleMode", 0), 0u);
        } else {
            EXPECT_EQ(run.calls[2], "NtClose handle=0x100") << c.what;
        }
    }
}

// The 46 bytes are the target `tool\cli.js` (22), its closing quote (2), a separator (2), `node `
// with its space (10), two 32-bit lengths (8) and the flags (2). The stored target length, 0x16 =
// 22, leaves out the quote, yet the decoded target includes it. The stored interpreter length,
// 0x0A = 10, counts the space.
TEST(DecodeBinMetadata, TheWorkedExampleWithAnInterpreter) {
    MetadataSpec spec = node_tool_spec();
    std::string bytes = metadata_bytes(spec);
    ASSERT_EQ(bytes.size(), 46u);
    // The explicit lengths here and below are needed because the expected bytes contain zeros, at
    // which a plain literal would end.
    EXPECT_EQ(bytes.substr(22, 2), std::string("\x22\x00", 2));
    EXPECT_EQ(bytes.substr(36, 10), std::string("\x16\x00\x00\x00\x0a\x00\x00\x00\x36\xab", 10));
    Decoded decoded = decode(bytes);
    EXPECT_EQ(decoded.failure, "");
    EXPECT_EQ(decoded.target, u"tool\\cli.js\"");
    EXPECT_EQ(decoded.interpreter, u"node ");
    EXPECT_EQ(decoded.flags, 0xAB36);
}

// The flags are the last unit and are tested first: outside 0xAB30 to 0xAB3F the file is invalid,
// whatever else it holds. Without an interpreter, the target is everything before the unit in
// front of the flags, and that separator's value is not checked. With one, at least 8 units are
// needed, the interpreter must have at least one unit, and the lengths must fit the space exactly.
// For `"`, 0, `n` that is 6 bytes = 0 + 4 + 2, so an interpreter length of 1 or 4 fails. Both
// halves of each length count: a high half of 1 adds 65,536.
TEST(DecodeBinMetadata, LayoutsAndEveryTestInOrder) {
    const char16_t h = 0xAB34;  // has_interpreter
    struct Case {
        const char* what;
        std::string bytes;
        std::string failure;
        std::u16string target;
        std::u16string interpreter;
    } cases[] = {
        {"empty file", "", invalid, u"", u""},
        {"magic only, no interpreter", bytes_of_units({0xAB30}), bounds, u"", u""},
        {"magic only, any flag bits", bytes_of_units({0xAB3F}), bounds, u"", u""},
        {"upper magic bound", bytes_of_units({u'"', 0, 0xAB3B}), "", u"\"", u""},
        {"0xAB40 is no magic", bytes_of_units({u'"', 0, 0xAB40}), invalid, u"", u""},
        {"0xAA3F is no magic", bytes_of_units({u'"', 0, 0xAA3F}), invalid, u"", u""},
        {"swapped magic bytes", bytes_of_units({u'"', 0, 0x30AB}), invalid, u"", u""},
        {"one unit and the flags", bytes_of_units({u'x', 0xAB30}), "", u"", u""},
        {"no closing quote still decodes", bytes_of_units({u'a', u'b', 0, 0xAB38}), "", u"ab", u""},
        {"separator holds the magic", bytes_of_units({u'a', u'"', 0xAB30, 0xAB32}), "", u"a\"",
         u""},
        {"16-byte minimum", bytes_of_units({u'"', u'"', u'n', 0, 0, 2, 0, h}), "", u"\"", u"n"},
        {"separator holds a quote", bytes_of_units({u'"', u'"', u'n', 0, 0, 2, 0, h}), "", u"\"",
         u"n"},
        {"4 bytes with interpreter", bytes_of_units({0, h}), bounds, u"", u""},
        {"8 bytes with interpreter", bytes_of_units({0, 0, 0, h}), bounds, u"", u""},
        {"14 bytes with interpreter", bytes_of_units({u'"', 0, 0, 0, 0, 0, h}), bounds, u"", u""},
        {"no room for an interpreter unit", bytes_of_units({u'a', u'"', 0, 2, 0, 0, 0, h}), bounds,
         u"", u""},
        {"target length past the trailer", bytes_of_units({u'"', 0, u'n', 40, 0, 2, 0, h}), bounds,
         u"", u""},
        {"odd target length", bytes_of_units({u'a', u'"', 0, u'n', 3, 0, 2, 0, h}), bounds, u"",
         u""},
        {"high half of target length", bytes_of_units({u'"', 0, u'n', 0, 1, 2, 0, h}), bounds, u"",
         u""},
        {"interpreter length one short", bytes_of_units({u'"', 0, u'n', 0, 0, 1, 0, h}), bounds,
         u"", u""},
        {"interpreter length one over", bytes_of_units({u'"', 0, u'n', 0, 0, 4, 0, h}), bounds, u"",
         u""},
        {"interpreter length high half", bytes_of_units({u'"', 0, u'n', 0, 0, 2, 1, h}), bounds,
         u"", u""},
        {"unquoted target decodes", bytes_of_units({u'a', u'x', 0, u'n', 2, 0, 2, 0, h}), "", u"ax",
         u"n"},
    };
    for (const Case& c : cases) {
        Decoded decoded = decode(c.bytes);
        EXPECT_EQ(decoded.failure, c.failure) << c.what;
        if (c.failure.empty()) {
            EXPECT_EQ(decoded.target, c.target) << c.what;
            EXPECT_EQ(decoded.interpreter, c.interpreter) << c.what;
        }
    }
}

// Bit 0x4 is left out because it selects the layout with an interpreter. The decoded flags keep
// the magic along with the bits.
TEST(DecodeBinMetadata, FlagBitsOtherThanTheInterpreterDoNotChangeTheDecoding) {
    for (BinFlags bits : {0x0, 0x1, 0x2, 0x3, 0x8, 0xB}) {
        Decoded decoded =
            decode(bytes_of_units({u'x', u'"', 0, static_cast<char16_t>(0xAB30 | bits)}));
        EXPECT_EQ(decoded.failure, "");
        EXPECT_EQ(decoded.target, u"x\"");
        EXPECT_EQ(decoded.interpreter, u"");
        EXPECT_EQ(decoded.flags, 0xAB30 | bits);
    }
}

TEST(DecodeBinMetadata, TheWholeBufferAndNoMore) {
    MetadataSpec spec;
    spec.has_interpreter = true;
    spec.interpreter = u"node";
    // Seven units are fixed: quote, separator, two for each length, and the flags. Five more go to
    // `node ` with its space, so this target makes the file exactly 32,770 units long.
    spec.target = std::u16string(32770 - 7 - 5, u't');
    std::string largest = metadata_bytes(spec);
    ASSERT_EQ(largest.size(), 65540u);
    Decoded decoded = decode(largest);
    EXPECT_EQ(decoded.failure, "");
    EXPECT_EQ(decoded.interpreter, u"node ");
    EXPECT_EQ(decoded.target.size(), 32770u - 7 - 5 + 1);

    // A longer file is read only up to the buffer's size, and its 32,770th
    // unit is taken for the flags: past a valid file it is just more bytes.
    std::string small = metadata_bytes(MetadataSpec{u"t", false, u"", false, false, false});
    RecordedRun padded =
        run_shim(shim_scenario(u"C:\\p\\b\\t.exe", u"t", small + std::string(70000, 'z')));
    // The cut falls among the padding, where the unit taken for the flags is 0x7A7A and so carries
    // no magic.
    EXPECT_EQ(reported_message(padded), invalid);
    // With the flags at that unit it decodes, and only the command line
    // (node_modules directory in front) is then too long for its buffer.
    RecordedRun longer = run_shim(shim_scenario(u"C:\\p\\b\\t.exe", u"t", largest + "zz"));
    EXPECT_EQ(reported_message(longer), bounds);
}
