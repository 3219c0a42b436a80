// The driver is how the other tests hand the shim an exact command line and
// read a whole exit code, so it is checked first, with the probe alone.

#include "e2e_fixture.h"

namespace e2e {
namespace {

constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;

class Driver : public WineTest {
protected:
    std::u16string probe() const { return dos_path_of(PEL_PROBE_IMAGE); }
};

TEST_F(Driver, HandsTheChildItsCommandLineExactly) {
    struct Row {
        const char* name;
        std::u16string command_line;
    } rows[] = {
        {"runs of spaces, a tab and trailing spaces", u"\"" + probe() + u"\"   a \t b    "},
        {"quotes, doubled quotes and backslashed quotes",
         u"\"" + probe() + u"\" \"x  y\" \"\" \\\"z\\\" a\\\\\"b c\""},
        {"an unquoted program name and nothing else", probe()},
        {"units beyond ASCII and a surrogate pair",
         u"\"" + probe() + u"\" \u00e9 \u4e2d \U0001F600"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverRun result = run(row.command_line);
        expect_probe_ran(result, ProbeSaw{row.command_line, dos_path_of(scratch())});
    }
}

TEST_F(Driver, ReportsTheChildsWhole32BitExitCode) {
    const uint32_t codes[] = {0, 1, 255, 256, 2147483649u, 4294967295u};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        RunOptions options;
        options.environment["PROBE_EXIT"] = std::to_string(code);
        std::u16string command_line = u"\"" + probe() + u"\" x";
        DriverRun result = run(command_line, options);
        expect_probe_ran(result, ProbeSaw{command_line, dos_path_of(scratch())}, code);
    }
}

// The storm runs its inputs through driver.exe --batch: each command line
// must reach its child exactly, and each run keep its own output and result
// whichever of several drivers made it.
TEST_F(Driver, RunsABatchWithTheOutputAndResultOfEachRunApart) {
    std::vector<std::u16string> command_lines;
    for (int run = 0; run < 7; ++run) {
        command_lines.push_back(u"\"" + probe() + u"\" run" + std::u16string(run, u' ') + u"\"" +
                                std::u16string(run, u'x') + u"\"");
    }
    // The fifth names no program.
    command_lines[4] = u"\"" + dos_path_of(scratch() / "missing.exe") + u"\" x";
    wine::BatchOptions options;
    options.run.environment["PROBE_EXIT"] = "3000000005";
    options.run.environment["PROBE_STDERR"] = "to standard error";
    options.drivers = 3;

    std::vector<wine::BatchRun> runs =
        wine::run_batch_through_driver(command_lines, scratch(), "batch", options);

    ASSERT_EQ(runs.size(), command_lines.size());
    for (size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE(run);
        EXPECT_FALSE(runs[run].timed_out);
        if (run == 4) {
            EXPECT_EQ(runs[run].create_process_error, ERROR_FILE_NOT_FOUND);
            EXPECT_EQ(runs[run].exit_code, std::nullopt);
            EXPECT_EQ(runs[run].standard_output, "");
            continue;
        }
        EXPECT_EQ(runs[run].standard_output,
                  probe_output(ProbeSaw{command_lines[run], dos_path_of(scratch())}));
        EXPECT_EQ(runs[run].standard_error, "to standard error\n");
        EXPECT_EQ(runs[run].exit_code, 3000000005u);
    }
}

TEST_F(Driver, EndsABatchRunThatOutlastsItsLimitAndGoesOn) {
    // The probe reads standard input to its end, which never comes while
    // the harness holds the pipe open: the first run hangs, so the limit is
    // what ends it, however short the limit and however loaded the machine.
    std::vector<std::u16string> command_lines = {
        u"\"" + probe() + u"\" waits", u"\"" + dos_path_of(scratch() / "missing.exe") + u"\""};
    wine::BatchOptions options;
    options.run.environment["PROBE_STDIN"] = "1";
    options.run.standard_input_held_open = true;
    options.per_run_limit = std::chrono::milliseconds{1500};

    // A driver that did not end the run would itself be killed at the
    // harness's limit, and this call would throw.
    std::vector<wine::BatchRun> runs =
        wine::run_batch_through_driver(command_lines, scratch(), "batch", options);

    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].timed_out);
    EXPECT_EQ(runs[0].exit_code, std::nullopt);
    EXPECT_EQ(runs[0].standard_output, "");
    EXPECT_FALSE(runs[1].timed_out);
    EXPECT_EQ(runs[1].create_process_error, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace e2e
