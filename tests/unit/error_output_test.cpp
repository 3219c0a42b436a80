#include "src/report/error_output.h"

#include <gtest/gtest.h>

#include <csignal>

#include "host_fixture.h"
#include "src/report/failure_report.h"

namespace {

std::string report_of(FailureCode code) {
    return "error: " + message_text(code) + "\n\n" +
           std::string(bytes_of(advice_of(code)), advice_of(code).count);
}

}  // namespace

TEST(Fail, ConsoleGainsVirtualTerminalProcessingBeforeTheReport) {
    struct Case {
        const char* what;
        bool mode_settable;
    } cases[] = {
        {"the console takes the mode", true},
        {"a console that refuses the mode still gets the whole report", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessScript scenario;
        scenario.std_error_is_console = true;
        scenario.console_mode = 0x3;
        scenario.console_mode_settable = c.mode_settable;
        RecordedRun run =
            recorded_run(scenario, [] { fail_with(FailureCode::create_process_failed); });
        EXPECT_EQ(run.exit_code, 255u);
        ASSERT_EQ(run.calls.size(), 7u);
        EXPECT_EQ(run.calls[0], "GetConsoleMode handle=0x18 preset=0");
        EXPECT_EQ(run.calls[1], "SetConsoleMode handle=0x18 mode=0x7");
        for (size_t piece = 2; piece < 6; ++piece) {
            EXPECT_EQ(run.calls[piece].rfind("NtWriteFile handle=0x18 length=", 0), 0u);
            EXPECT_EQ(run.calls[piece].find("extra-arguments"), std::string::npos);
            EXPECT_EQ(run.calls[piece].find("io-not-zeroed"), std::string::npos);
        }
        EXPECT_EQ(run.calls[6], "RtlExitUserProcess 255");
        EXPECT_EQ(run.std_error_bytes, report_of(FailureCode::create_process_failed));
    }
}

TEST(Fail, NonConsoleStandardErrorKeepsItsModeAndGetsTheSameReport) {
    ProcessScript scenario;  // standard error is a file or a pipe
    RecordedRun run = recorded_run(scenario, [] { fail_with(FailureCode::metadata_invalid); });
    EXPECT_EQ(call_names(run),
              (std::vector<std::string>{"GetConsoleMode", "NtWriteFile", "NtWriteFile",
                                        "NtWriteFile", "NtWriteFile", "RtlExitUserProcess"}));
    EXPECT_EQ(run.std_error_bytes, report_of(FailureCode::metadata_invalid));
    EXPECT_EQ(run.exit_code, 255u);
}

TEST(Fail, TakesStandardErrorFromTheProcessParameterBlockEachTime) {
    ProcessScript scenario;
    scenario.std_error = nullptr;  // the report reaches no one; the exit code stays
    RecordedRun run = recorded_run(scenario, [] { fail_with(FailureCode::elevation_required); });
    EXPECT_EQ(run.calls.front(), "GetConsoleMode handle=0x0 preset=0");
    EXPECT_EQ(run.calls[1], "NtWriteFile handle=0x0 length=7");
    EXPECT_EQ(run.exit_code, 255u);
}

// Each length of UTF-8 at both of its ends, and between: the bytes of one
// write, and that write's length, are the code point's encoding.
TEST(StderrWriter, EncodesCodePointsAsUtf8InOneWrite) {
    struct Case {
        uint32_t code_point;
        std::string bytes;
    } cases[] = {{0x00, std::string(1, '\0')},
                 {0x41, "A"},
                 {0x7F, "\x7f"},
                 {0x80, "\xc2\x80"},
                 {0xE9, "\xc3\xa9"},
                 {0x7FF, "\xdf\xbf"},
                 {0x800, "\xe0\xa0\x80"},
                 {0x4E2D, "\xe4\xb8\xad"},
                 {0xFFFF, "\xef\xbf\xbf"},
                 {0x10000, "\xf0\x90\x80\x80"},
                 {0x1F600, "\xf0\x9f\x98\x80"},
                 {0x10FFFF, "\xf4\x8f\xbf\xbf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code_point);
        ProcessScript scenario;
        RecordedRun run = recorded_run(scenario, [&] {
            StderrWriter writer{process_parameters()->StandardError};
            writer.write_code_point(c.code_point);
            RtlExitUserProcess(0);
        });
        EXPECT_EQ(run.std_error_bytes, c.bytes);
        EXPECT_EQ(run.calls, (std::vector<std::string>{
                                 "NtWriteFile handle=0x18 length=" + std::to_string(c.bytes.size()),
                                 "RtlExitUserProcess 0"}));
    }
}

TEST(StderrWriterDeathTest, LengthBeyond32BitsEndsTheProcessBeforeWriting) {
    ProcessScript scenario;
    EXPECT_EXIT(recorded_run(scenario,
                             [] {
                                 StderrWriter writer{process_parameters()->StandardError};
                                 writer.write_bytes("x", uint64_t{1} << 32);
                             }),
                testing::KilledBySignal(SIGILL), "");
}
