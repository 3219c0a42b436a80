#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_constants.h"
#include "host_fixture.h"
#include "src/report/failure_report.h"

namespace {

// The whole report, as the shim writes it.
struct JoiningWriter {
    std::string report;
    bool write_bytes(const void* bytes, uint64_t count) {
        report.append(static_cast<const char*>(bytes), count);
        return true;
    }
    bool write_code_point(uint32_t code_point) {
        report += static_cast<char>(code_point);
        return true;
    }
};

std::string report_of(FailureCode code, std::u16string name = u"sh") {
    JoiningWriter writer;
    write_failure_report(writer, Failure{code, slice_of(name)});
    return writer.report;
}

// Whether `page` holds `text`, but for the build constants: the page shows
// the default ones, and a build may carry others, so a constant stands for
// a word of the page there (no space or line break in it).
::testing::AssertionResult holds(const std::string& page, const std::string& text) {
    std::vector<std::string> parts{text};
    for (const std::string constant : {PEL_INSTALL_HOST, PEL_ISSUES_URL}) {
        std::vector<std::string> split;
        for (const std::string& part : parts) {
            size_t from = 0;
            for (size_t at = part.find(constant); at != std::string::npos;
                 at = part.find(constant, from)) {
                split.push_back(part.substr(from, at - from));
                from = at + constant.size();
            }
            split.push_back(part.substr(from));
        }
        parts = split;
    }
    for (size_t start = page.find(parts[0]); start != std::string::npos;
         start = page.find(parts[0], start + 1)) {
        size_t end = start + parts[0].size();
        size_t next = 1;
        for (; next < parts.size(); ++next) {
            size_t at = page.find(parts[next], end);
            if (at == std::string::npos || at == end || page.find_first_of(" \n", end) < at) {
                break;
            }
            end = at + parts[next].size();
        }
        if (next == parts.size()) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the page does not hold:\n" << text;
}

}  // namespace

// docs/for-other-clients.md tells a user of another package manager what each
// report means: it quotes each one as the shim writes it, the first line of
// every kind, the two reports with an advice of their own whole, and the
// repair advice that the others end with.
TEST(ReportDocs, ThePageForOtherClientsQuotesEveryReportAsTheShimWritesIt) {
    std::ifstream file(PEL_SOURCE_DIR "/docs/for-other-clients.md", std::ios::binary);
    ASSERT_TRUE(file) << "no docs/for-other-clients.md";
    std::stringstream page;
    page << file.rdbuf();
    for (int kind = 0; kind < failure_code_count; ++kind) {
        std::string report = report_of(static_cast<FailureCode>(kind));
        std::string first_line = report.substr(0, report.find('\n'));
        // A table cell escapes the bar, which a code block shows as it is.
        std::string in_table;
        for (char character : first_line)
            in_table += character == '|' ? "\\|" : std::string(1, character);
        EXPECT_TRUE(holds(page.str(), "| `" + in_table + "` |")) << "kind " << kind;
    }
    EXPECT_TRUE(holds(page.str(), "```\n" + report_of(FailureCode::runtime_not_installed) + "```"));
    EXPECT_TRUE(holds(page.str(), "```\n" + report_of(FailureCode::unsafe_cmd_argument) + "```"));
    std::string repair = report_of(FailureCode::metadata_not_found);
    EXPECT_TRUE(holds(page.str(), "```\n" + repair.substr(repair.find("\n\n") + 2) + "```"));
}
