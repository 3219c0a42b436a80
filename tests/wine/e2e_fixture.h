#pragma once

// What the end-to-end tests share: a scratch directory for each test, a
// node_modules tree around a copy of the shim, and the exact bytes that the
// probe and the shim are expected to write.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/format/metadata_writer.h"
#include "src/report/failure.h"
#include "wine_session.h"

namespace e2e {

namespace fs = std::filesystem;
using wine::dos_path_of;
using wine::DriverRun;
using wine::RunOptions;

// UTF-16 text in the escaped UTF-8 form in which the probe shows it: a
// backslash doubled, a unit below U+0020 as \xNN, a lone surrogate as \uNNNN.
std::string shown(const std::u16string& text);

// Everything the probe writes on standard output for one run.
struct ProbeSaw {
    std::u16string command_line;
    std::u16string current_directory;
    std::optional<std::u16string> probe_var = std::nullopt;
    std::optional<std::string> standard_input = std::nullopt;
};
std::string probe_output(const ProbeSaw& saw);

// The shim's whole report for a failure of a fixed message, and for
// interpreter_not_found with the name as the report shows it.
std::string report_of(FailureCode code);
std::string interpreter_not_found_report(const std::string& shown_name);

void write_file(const fs::path& path, const std::string& bytes);
// The whole of a file; throws where it cannot be read.
std::string file_bytes(const fs::path& path);

// A project whose node_modules/.bin/tool.exe is a copy of the shim and
// whose node_modules/pkg/probe.exe is the probe. The bin metadata beside the
// shim is each test's own.
struct ShimTree {
    fs::path project;

    fs::path node_modules() const { return project / "node_modules"; }
    fs::path shim() const { return node_modules() / ".bin" / "tool.exe"; }
    fs::path metadata() const { return node_modules() / ".bin" / "tool.pelx"; }
    fs::path package() const { return node_modules() / "pkg"; }
    std::u16string shim_dos() const { return dos_path_of(shim()); }
    // As the shim derives it: with its trailing backslash.
    std::u16string node_modules_dos() const { return dos_path_of(node_modules()) + u"\\"; }
    void write_metadata(const MetadataSpec& spec) const {
        write_file(metadata(), metadata_bytes(spec));
    }
};

// The metadata of a shim whose target is the probe, started directly.
MetadataSpec probe_target();

class WineTest : public ::testing::Test {
protected:
    void SetUp() override;

    const fs::path& scratch() const { return scratch_; }
    // A new tree in its own directory below the scratch directory.
    ShimTree make_tree(const std::string& name) const;
    // A directory `name` below the scratch directory holding copies of the
    // probe under the given file names, for WINEPATH.
    fs::path program_directory(const std::string& name,
                               const std::vector<std::string>& file_names) const;

    // Starts `command_line` exactly through the driver. A run that hung, or
    // whose driver did not tell the child's exit code, fails the test. A run
    // that ends in the shim's create_process_failed report is made once more
    // and judged on that second run.
    DriverRun run(const std::u16string& command_line, const RunOptions& options = {});

    // The probe wrote `saw` and nothing else, and its exit code came back.
    static void expect_probe_ran(const DriverRun& run, const ProbeSaw& saw, uint32_t exit_code = 0);
    // The shim wrote exactly `report` on standard error, nothing on
    // standard output, and ended with 255.
    static void expect_failure(const DriverRun& run, const std::string& report);

private:
    fs::path scratch_;
    int runs_ = 0;
};

// The process whose command line, as Wine keeps it in /proc, holds `marker`;
// waits up to `limit` for it.
std::optional<pid_t> process_with(const std::string& marker, std::chrono::seconds limit);

// Runs the command lines as wine::run_batch_through_driver does. While many
// processes start at once (the storm, other suites on the machine), Wine now
// and then fails to bring one up, and the shim, rightly, reports
// create_process_failed, or a script's own start of a child fails: a run
// whose standard error holds that report or one of `also` is made once more,
// alone, and judged on that second run. No case expects such a failure; a
// shim at fault fails the same way again.
std::vector<wine::BatchRun> run_batch_again_where_wine_failed(
    const std::vector<std::u16string>& command_lines, const fs::path& scratch,
    const std::string& tag, wine::BatchOptions options, const std::vector<std::string>& also = {});

inline std::string narrow(const std::u16string& ascii) {
    return std::string(ascii.begin(), ascii.end());
}

}  // namespace e2e
