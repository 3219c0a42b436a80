/*
 * Builds what the end-to-end tests run and compare: scratch directories and shim trees, runs
 * through the driver, and the exact text expected from the probe and the shim. SetUp empties the
 * test's scratch directory first; trees, program directories and runs then go below it. Expected
 * reports are put together from the report sources' own texts, and the same create_process_failed
 * report also decides which runs are made a second time, singly in run or as a smaller batch.
 */
#include "e2e_fixture.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lib/text/utf8.h"
#include "src/report/failure_report.h"

namespace e2e {

namespace {

std::string text_of(ReportText text) { return std::string(bytes_of(text), text.count); }

// Writes exactly `digits` digits, highest first: 0x1F with 2 digits is shifted by 4 and then 0,
// giving "1F". Higher bits would be dropped, so the width must hold the value.
void put_hex(std::string* out, const char* prefix, uint32_t value, int digits) {
    *out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out->push_back("0123456789ABCDEF"[value >> shift & 0xF]);
    }
}

}  // namespace

std::string shown(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // Doubling the backslash keeps a literal \x1F in the text apart from the escape for the
        // unit 0x1F.
        if (unit == u'\\') {
            out += "\\\\";
        } else if (unit < 0x20) {
            put_hex(&out, "\\x", unit, 2);
        } else if (is_high_surrogate(unit) && i + 1 < text.size() &&
                   is_low_surrogate(text[i + 1])) {
            // substr gets the index of the high half before i++ steps past it, and the loop's own
            // ++i passes the low half: a pair at 3 and 4 leaves i at 5.
            out += utf8_of(text.substr(i++, 2));
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            // Half a pair has no UTF-8 form. A high surrogate that ends the text comes here too,
            // since the branch above needs a unit after it.
            put_hex(&out, "\\u", unit, 4);
        } else {
            out += utf8_of(std::u16string(1, unit));
        }
    }
    return out;
}

std::string probe_output(const ProbeSaw& saw) {
    std::string out = "command_line=" + shown(saw.command_line) + "\n";
    out += "current_directory=" + shown(saw.current_directory) + "\n";
    // An unset optional leaves its line out, while an empty value still gives "PROBE_VAR=" and a
    // newline.
    if (saw.probe_var) out += "PROBE_VAR=" + shown(*saw.probe_var) + "\n";
    if (saw.standard_input) {
        std::u16string bytes(saw.standard_input->begin(), saw.standard_input->end());
        // Where char is signed, the byte 0xE9 widens to 0xFFE9; the mask brings it back to 0x00E9,
        // so each input byte is shown as the unit of the same value.
        for (char16_t& unit : bytes) unit &= 0xFF;
        out += "stdin=" + shown(bytes) + "\n";
    }
    return out;
}

std::string report_of(FailureCode code) {
    // That report carries the interpreter's name, which a code alone cannot supply.
    if (code == FailureCode::interpreter_not_found) {
        throw std::logic_error("interpreter_not_found has a report of its own");
    }
    return text_of(report_prefix) + text_of(message_of(code)) + text_of(report_separator) +
           text_of(advice_of(code));
}

std::string interpreter_not_found_report(const std::string& shown_name) {
    return text_of(report_prefix) + text_of(interpreter_opening) + shown_name +
           text_of(interpreter_closing) + text_of(repair_advice);
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that did not open leaves the stream failed, so this catches that as well as a failed
    // write.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string file_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    // Copying an empty file sets the fail bit of `bytes`, not of `file`, so it gives an empty
    // string and does not throw.
    if (!file) throw std::runtime_error("cannot read " + path.string());
    return bytes.str();
}

MetadataSpec probe_target() {
    MetadataSpec spec;
    // Relative to node_modules, and the place where make_tree puts the probe.
    spec.target = u"pkg\\probe.exe";
    return spec;
}

std::vector<wine::BatchRun> run_batch_again_where_wine_failed(
    const std::vector<std::u16string>& command_lines, const fs::path& scratch,
    const std::string& tag, wine::BatchOptions options, const std::vector<std::string>& also) {
    // Results are taken to stand in the order of the command lines; the indexes below rely on it.
    std::vector<wine::BatchRun> runs =
        wine::run_batch_through_driver(command_lines, scratch, tag, options);
    std::vector<std::string> signs = also;
    signs.push_back(report_of(FailureCode::create_process_failed));
    std::vector<size_t> again;
    for (size_t i = 0; i < runs.size(); ++i) {
        for (const std::string& sign : signs) {
            if (runs[i].standard_error.find(sign) != std::string::npos) {
                again.push_back(i);
                // One sign is enough; without the break a run that shows two signs would be listed
                // and made twice.
                break;
            }
        }
    }
    if (again.empty()) return runs;
    std::cout << "Wine could not bring up a process of " << again.size()
              << " runs; they are made again\n";
    std::vector<std::u16string> lines;
    for (size_t i : again) lines.push_back(command_lines[i]);
    // A single driver keeps the repeated runs from starting beside each other. `options` is a
    // copy, so the caller's stays as it was.
    options.drivers = 1;
    std::vector<wine::BatchRun> second =
        wine::run_batch_through_driver(lines, scratch, "again-" + tag, options);
    // second[k] belongs to lines[k]: with `again` holding 2 and 5, second[0] replaces runs[2] and
    // second[1] replaces runs[5].
    for (size_t k = 0; k < again.size(); ++k) runs[again[k]] = second[k];
    return runs;
}

void WineTest::SetUp() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
        // Parameterized and typed tests have slashes in their names, which would otherwise nest
        // directories.
        if (c == '/') c = '_';
    }
    scratch_ = wine::work_directory() / "runs" / name;
    // Files left by an earlier run would make the copy_file calls below throw, as they do not
    // overwrite.
    fs::remove_all(scratch_);
    fs::create_directories(scratch_);
}

// A name serves once per test, since copying over an existing shim throws. The metadata file is
// not written here.
ShimTree WineTest::make_tree(const std::string& name) const {
    ShimTree tree{scratch_ / name};
    fs::create_directories(tree.shim().parent_path());
    fs::create_directories(tree.package());
    fs::copy_file(PEL_SHIM_IMAGE, tree.shim());
    fs::copy_file(PEL_PROBE_IMAGE, tree.package() / "probe.exe");
    return tree;
}

fs::path WineTest::program_directory(const std::string& name,
                                     const std::vector<std::string>& file_names) const {
    // An empty list still gives a directory, so WINEPATH can name a place that holds no program.
    fs::path directory = scratch_ / name;
    fs::create_directories(directory);
    for (const std::string& file_name : file_names) {
        fs::copy_file(PEL_PROBE_IMAGE, directory / file_name);
    }
    return directory;
}

// Each start, the repeated one included, takes a new number from runs_, so no two runs of a test
// share a tag.
DriverRun WineTest::run(const std::u16string& command_line, const RunOptions& options) {
    DriverRun result =
        wine::run_through_driver(command_line, scratch_, "run" + std::to_string(++runs_), options);
    // While many processes start at once (the storm, the other suites),
    // Wine now and then fails to bring up the shim's child, and the shim,
    // rightly, reports create_process_failed. Such a run is made once more
    // and judged on that second run: a shim at fault, or a target that is
    // no program, gives the same report again.
    if (result.process.standard_error == report_of(FailureCode::create_process_failed)) {
        std::cout << "the shim could not start its child; the run is made again\n";
        result = wine::run_through_driver(command_line, scratch_, "run" + std::to_string(++runs_),
                                          options);
    }
    // EXPECT is used because ASSERT cannot stand in a function that returns a value; the result
    // goes back to the caller even after a failure.
    EXPECT_FALSE(result.process.timed_out)
        << "the run was killed after " << options.time_limit.count() << " s";
    EXPECT_TRUE(result.exit_code.has_value())
        << "the driver told no exit code"
        << (result.create_process_error
                ? "; CreateProcessW failed with " + std::to_string(*result.create_process_error)
                : std::string())
        << "; wait status " << result.process.wait_status
        << "; its standard error: " << result.process.standard_error;
    return result;
}

void WineTest::expect_probe_ran(const DriverRun& run, const ProbeSaw& saw, uint32_t exit_code) {
    EXPECT_EQ(run.process.standard_output, probe_output(saw));
    EXPECT_EQ(run.process.standard_error, "");
    // An exit code that never came is an empty optional, which equals no number and so fails here.
    EXPECT_EQ(run.exit_code, exit_code);
}

void WineTest::expect_failure(const DriverRun& run, const std::string& report) {
    EXPECT_EQ(run.process.standard_error, report);
    EXPECT_EQ(run.process.standard_output, "");
    EXPECT_EQ(run.exit_code, 255u);
}

// Scans /proc about every 100 ms and gives the first match. The deadline is tested before each
// scan, so a limit of zero finds nothing.
std::optional<pid_t> process_with(const std::string& marker, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            // Only the entries named by a number alone are processes.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            std::ostringstream command_line;
            command_line << file.rdbuf();
            // Arguments are separated by NUL bytes in cmdline, so the marker has to lie within one
            // argument. A process that ended since the listing reads as empty and is passed over.
            if (command_line.str().find(marker) != std::string::npos) return std::stoi(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    return std::nullopt;
}

}  // namespace e2e
