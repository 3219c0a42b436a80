// The driver is how the other tests hand the shim an exact command line and
// read a whole exit code, so it is checked first, with the probe alone.

#include "e2e_fixture.h"

namespace e2e {
namespace {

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

}  // namespace
}  // namespace e2e
