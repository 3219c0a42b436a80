#include "src/report/failure_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_constants.h"
#include "host_fixture.h"

namespace {

// Keeps every piece it is handed, and tells failure from its k-th write on.
struct RecordingWriter {
    std::vector<std::string> pieces;
    // Counts accepted pieces. A refused write stores nothing, so the count stays at this limit and
    // later writes are refused too; the default is never reached.
    size_t fail_from = SIZE_MAX;

    bool write_bytes(const void* bytes, uint64_t count) {
        if (pieces.size() >= fail_from) return false;
        pieces.emplace_back(static_cast<const char*>(bytes), count);
        return true;
    }
    bool write_code_point(uint32_t code_point) {
        if (pieces.size() >= fail_from) return false;
        // The code point is stored as a single char, so only values below 0x80 survive unchanged.
        // The check does not stop the write; it just fails the test.
        EXPECT_LT(code_point, 0x80u);
        pieces.emplace_back(1, static_cast<char>(code_point));
        return true;
    }
    std::string joined() const {
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        return all;
    }
};

// Adjacent literals join before the plus applies, so just the one std::string is needed to make
// the whole expression a string.
const std::string repair =
    "Pel failed to remap this bin to its proper location within node_modules.\n"
    "This is an indication of a corrupted node_modules directory.\n\n"
    "Please run 'pel install --force' in the project root and try\n"
    "it again. If this message persists, please open an issue:\n" +
    std::string(PEL_ISSUES_URL) + "\n\n";
const std::string install =
    "Please run the following command, or double check %PATH% is right.\n\n"
    "    powershell -c \"irm " +
    std::string(PEL_INSTALL_HOST) + "/install.ps1|iex\"\n\n";
const std::string cmd =
    "cmd.exe runs the file and would read the character as a command or a variable.\n\n";

}  // namespace

TEST(FailureReport, EveryFixedKindIsFourExactPieces) {
    struct Case {
        FailureCode code;
        std::string message;
        const std::string& advice;
    } cases[] = {
        {FailureCode::node_modules_dir_not_found, "could not find node_modules path", repair},
        {FailureCode::metadata_open_failed, "could not open bin metadata file", repair},
        {FailureCode::metadata_read_failed, "could not read bin metadata", repair},
        {FailureCode::metadata_not_found, "could not find bin metadata file", repair},
        {FailureCode::create_process_failed, "could not create process", repair},
        {FailureCode::metadata_invalid, "bin metadata is corrupt (validate)", repair},
        {FailureCode::metadata_out_of_bounds, "bin metadata is corrupt (bounds)", repair},
        {FailureCode::executable_not_found, "bin executable does not exist on disk", repair},
        {FailureCode::runtime_not_installed, "pel is not installed in %PATH%", install},
        {FailureCode::elevation_required, "process requires elevation", repair},
        {FailureCode::unsafe_cmd_argument,
         "cannot pass an argument containing % & | < > ^ to a .cmd or .bat file", cmd},
    };
    for (const Case& c : cases) {
        RecordingWriter writer;
        EXPECT_TRUE(write_failure_report(writer, Failure{c.code, {}}));
        // Comparing the pieces and not the joined text also fixes the number of writes at four.
        EXPECT_EQ(writer.pieces, (std::vector<std::string>{"error: ", c.message, "\n\n", c.advice}))
            << "kind " << static_cast<int>(c.code);
    }
}

TEST(FailureReport, FixedTextsHaveTheirByteCounts) {
    // Each advice as the report writes it: its fixed text of a known length,
    // then the build constant, then its fixed end.
    struct Case {
        FailureCode code;
        size_t head;
        std::string constant;
        size_t tail;
    } cases[] = {
        {FailureCode::metadata_invalid, 254, PEL_ISSUES_URL, 2},
        {FailureCode::runtime_not_installed, 91, PEL_INSTALL_HOST, 19},
    };
    for (const Case& c : cases) {
        RecordingWriter written;
        write_failure_report(written, Failure{c.code, {}});
        ASSERT_EQ(written.pieces.size(), 4u);
        const std::string& advice = written.pieces[3];
        EXPECT_EQ(advice.size(), c.head + c.constant.size() + c.tail) << advice;
        EXPECT_EQ(advice.substr(c.head, c.constant.size()), c.constant) << advice;
    }
    RecordingWriter writer;
    write_failure_report(writer, Failure{FailureCode::unsafe_cmd_argument, {}});
    EXPECT_EQ(writer.joined().size(), 158u);
}

TEST(FailureReport, InterpreterNotFoundShowsTheNameOneByteAtATime) {
    std::u16string name = u"node";
    RecordingWriter writer;
    EXPECT_TRUE(
        write_failure_report(writer, Failure{FailureCode::interpreter_not_found, slice_of(name)}));
    EXPECT_EQ(writer.pieces,
              (std::vector<std::string>{"error: ", "interpreter executable \"", "n", "o", "d", "e",
                                        "\" not found in %PATH%\n\n", repair}));
    EXPECT_EQ(writer.joined().substr(0, writer.joined().find('\n')),
              "error: interpreter executable \"node\" not found in %PATH%");
}

// A unit is shown as its low 7 bits: 0x00E9 gives 0x69, "i", and 0x4E2D gives 0x2D, "-". The mask
// comes first and the escape check after it, because 0x009B, 0x011B and 0x7F9B all become 0x1B
// only once masked, and each is shown as "?".
TEST(FailureReport, InterpreterNameIsReducedAndCut) {
    struct Case {
        const char* what;
        std::u16string name;
        std::string shown;
    } cases[] = {
        {"empty", u"", ""},
        {"non-ASCII keeps the low 7 bits", u"\u00e9\u4e2d", "i-"},
        {"NUL gives a zero byte", std::u16string(1, u'\0'), std::string(1, '\0')},
        {"exactly 512 units", std::u16string(512, u'a'), std::string(512, 'a')},
        {"600 units are cut after 512", std::u16string(600, u'b'), std::string(512, 'b')},
        // No unit may become an escape byte in a report written to a terminal.
        {"escape in any form", u"\u001b[\u009b\u011b\u7f9b", "?[???"},
    };
    // The row is not const because slice_of takes a mutable string; the slice points into that
    // row's name.
    for (Case& c : cases) {
        RecordingWriter writer;
        write_failure_report(writer, Failure{FailureCode::interpreter_not_found, slice_of(c.name)});
        // Two writes come before the name and two after it, hence 4 plus one for each byte shown,
        // so the 600-unit name gives 516 pieces.
        EXPECT_EQ(writer.pieces.size(), 4 + c.shown.size()) << c.what;
        EXPECT_EQ(writer.joined(), "error: interpreter executable \"" + c.shown +
                                       "\" not found in %PATH%\n\n" + repair)
            << c.what;
    }
}

TEST(FailureReport, StopsAtTheFirstWriteThatFails) {
    std::u16string name = u"sh";
    // "sh" makes six writes: the prefix, the opening text, "s", "h", the closing text and the
    // advice. Each k from 0 to 5 therefore makes a different one fail.
    for (size_t k = 0; k < 6; ++k) {
        RecordingWriter writer;
        writer.fail_from = k;
        EXPECT_FALSE(write_failure_report(
            writer, Failure{FailureCode::interpreter_not_found, slice_of(name)}));
        EXPECT_EQ(writer.pieces.size(), k);
    }
    RecordingWriter writer;
    writer.fail_from = 2;
    EXPECT_FALSE(write_failure_report(writer, Failure{FailureCode::metadata_invalid, {}}));
    EXPECT_EQ(writer.pieces,
              (std::vector<std::string>{"error: ", "bin metadata is corrupt (validate)"}));
}

TEST(FailureReport, EveryReportIsSevenBitTextEndingInAnEmptyLine) {
    std::u16string name = u"\u00ff\u001b\u0080x";
    // Relies on the failure codes being numbered from 0 without gaps up to failure_code_count.
    for (int code = 0; code < failure_code_count; ++code) {
        RecordingWriter writer;
        write_failure_report(writer, Failure{static_cast<FailureCode>(code), slice_of(name)});
        std::string report = writer.joined();
        // A report shorter than two bytes would make substr throw, as the unsigned subtraction
        // wraps round.
        EXPECT_EQ(report.substr(report.size() - 2), "\n\n") << code;
        EXPECT_EQ(report.rfind("error: ", 0), 0u) << code;
        for (char byte : report) {
            // The cast matters where char is signed: a byte such as 0xE9 would be negative and
            // pass the comparison.
            EXPECT_LT(static_cast<unsigned char>(byte), 0x80) << code;
            EXPECT_NE(byte, '\x1b') << code;
            EXPECT_NE(byte, '\r') << code;
        }
    }
}
