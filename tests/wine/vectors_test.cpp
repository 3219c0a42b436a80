// Every conformance vector of the bin metadata format, as the build wrote
// them (bin-metadata-vectors.json), through the real shim: each case's image
// and file at the case's image path, the shim started with the case's exact
// command line by the driver, and the probe standing in for the program the
// child's command line starts. The probe must receive the case's child's
// command line (and, with only pel on the PATH, its pel retry), or the shim
// must write the case's report and end with its exit code; and, once no
// probe is left to find, each case that launched must end with its
// not_found report.

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "e2e_fixture.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure_report.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using wine::BatchOptions;
using wine::BatchRun;

std::string bytes_of_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex: " + hex.substr(0, 40));
    std::string bytes;
    for (size_t at = 0; at < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

std::u16string units_of_hex(const Json& hex) {
    std::string bytes = bytes_of_hex(hex.get<std::string>());
    std::u16string units;
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
        units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[at]) |
                                              static_cast<uint8_t>(bytes[at + 1]) << 8));
    }
    return units;
}

// The program CreateProcessW starts for `command_line`: its first word,
// between double quotes or up to the first space.
std::u16string program_of(const std::u16string& command_line) {
    if (!command_line.empty() && command_line[0] == u'"') {
        return command_line.substr(1, command_line.find(u'"', 1) - 1);
    }
    return command_line.substr(0, command_line.find(u' '));
}

// A long text cut short, so that a failure shows its start and its size.
std::string briefly(const std::string& text) {
    return text.size() <= 300
               ? text
               : text.substr(0, 300) + "... (" + std::to_string(text.size()) + " bytes)";
}

void expect_same(const char* what, const std::string& got, const std::string& expected) {
    EXPECT_TRUE(got == expected) << what << ": got " << briefly(got) << "\nexpected "
                                 << briefly(expected);
}

class ConformanceVectors : public WineTest {
protected:
    // The vectors' drive, V:, is a directory of the test's scratch.
    fs::path on_drive(const std::u16string& dos_path) const {
        static const std::u16string drive = u"V:\\";
        if (dos_path.compare(0, drive.size(), drive) != 0) {
            throw std::runtime_error(utf8_of(dos_path) + " does not lie on drive V:");
        }
        std::u16string below = dos_path.substr(drive.size());
        for (char16_t& unit : below) {
            if (unit == u'\\') unit = u'/';
        }
        return scratch() / "drive-v" / utf8_of(below);
    }

    // The probe where CreateProcessW finds the program of `command_line`:
    // at its path on the drive, or, for a bare name, in `path_directory`.
    // Gives where it lies.
    fs::path place_probe_for(const std::u16string& command_line,
                             const fs::path& path_directory) const {
        std::u16string program = program_of(command_line);
        fs::path place;
        if (program.find(u'\\') != std::u16string::npos) {
            place = on_drive(program);
        } else {
            std::string name = utf8_of(program);
            if (!ends_with_ignoring_case(name, image_file_suffix)) name += image_file_suffix;
            place = path_directory / name;
        }
        fs::create_directories(place.parent_path());
        if (!fs::exists(place)) fs::copy_file(PEL_PROBE_IMAGE, place);
        return place;
    }
};

TEST_F(ConformanceVectors, EachRunsAsItSaysThroughTheRealShim) {
    std::ifstream file(PEL_VECTORS_FILE);
    ASSERT_TRUE(file) << "cannot read " << PEL_VECTORS_FILE;
    const Json vectors = Json::parse(file);
    ASSERT_EQ(vectors["install_host"], PEL_INSTALL_HOST) << "the vectors of another build";
    ASSERT_EQ(vectors["issues_url"], PEL_ISSUES_URL) << "the vectors of another build";
    const Json& cases = vectors["cases"];
    ASSERT_FALSE(cases.empty());

    const fs::path first_path = scratch() / "path-first";
    const fs::path retry_path = scratch() / "path-retry";
    const fs::path empty_path = scratch() / "path-empty";
    fs::create_directories(first_path);
    fs::create_directories(retry_path);
    fs::create_directories(empty_path);
    // Each case's shim, its file, and the probes of its launches; the shim
    // command lines of the first runs, of the runs with pel alone, and of
    // the runs that find no program.
    std::vector<std::u16string> first_lines, retry_lines, not_found_lines;
    std::vector<const Json*> retried, launched;
    std::set<fs::path> probes;
    std::set<std::u16string> images;
    for (const Json& vector : cases) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        std::u16string image = units_of_hex(vector["image_path_utf16le_hex"]);
        ASSERT_TRUE(images.insert(image).second) << "two cases share the image path";
        fs::path image_file = on_drive(image);
        fs::create_directories(image_file.parent_path());
        fs::copy_file(PEL_SHIM_IMAGE, image_file);
        std::u16string metadata =
            image.substr(0, image.size() - image_extension_units) + metadata_extension;
        write_file(on_drive(metadata), bytes_of_hex(vector["file_hex"]));

        std::u16string shim_line = units_of_hex(vector["shim_command_line_utf16le_hex"]);
        first_lines.push_back(shim_line);
        if (vector["outcome"] == "launch") {
            probes.insert(place_probe_for(units_of_hex(vector["child_command_line_utf16le_hex"]),
                                          first_path));
            not_found_lines.push_back(shim_line);
            launched.push_back(&vector);
        }
        if (!vector["pel_retry_utf16le_hex"].is_null()) {
            probes.insert(
                place_probe_for(units_of_hex(vector["pel_retry_utf16le_hex"]), retry_path));
            retry_lines.push_back(shim_line);
            retried.push_back(&vector);
        }
    }
    ASSERT_FALSE(retried.empty());

    fs::path letter = wine::prefix() / "dosdevices" / "v:";
    fs::remove(letter);
    fs::create_directory_symlink(scratch() / "drive-v", letter);
    auto run_all = [&](const std::vector<std::u16string>& lines, const fs::path& path,
                       const std::string& tag) {
        BatchOptions batch;
        batch.run.working_directory = scratch();
        batch.run.environment["WINEPATH"] = narrow(dos_path_of(path));
        batch.drivers = 2;
        std::vector<BatchRun> runs = wine::run_batch_through_driver(lines, scratch(), tag, batch);
        // Under load Wine now and then fails to bring up the shim's child,
        // and the shim rightly reports create_process_failed, which no case
        // expects: such a run is made once more, alone, and judged on that.
        for (size_t index = 0; index < runs.size(); ++index) {
            if (runs[index].standard_error == report_of(FailureCode::create_process_failed)) {
                runs[index] = wine::run_batch_through_driver({lines[index]}, scratch(),
                                                             tag + "-again", batch)[0];
            }
        }
        return runs;
    };
    std::vector<BatchRun> first_runs = run_all(first_lines, first_path, "first");
    std::vector<BatchRun> retry_runs = run_all(retry_lines, retry_path, "retry");
    for (const fs::path& probe : probes) fs::remove(probe);
    std::vector<BatchRun> not_found_runs = run_all(not_found_lines, empty_path, "not-found");
    std::error_code ignored;
    fs::remove(letter, ignored);

    const std::u16string directory = dos_path_of(scratch());
    auto expect_report = [&](const BatchRun& run, const Json& failure) {
        expect_same("standard error", run.standard_error, bytes_of_hex(failure["report_hex"]));
        expect_same("standard output", run.standard_output, "");
        EXPECT_EQ(run.exit_code, failure["exit_code"].get<uint32_t>());
    };
    auto expect_probe_saw = [&](const BatchRun& run, const Json& hex) {
        expect_same("standard output", run.standard_output,
                    probe_output(ProbeSaw{wine::as_wine_passes(units_of_hex(hex)), directory}));
        expect_same("standard error", run.standard_error, "");
        EXPECT_EQ(run.exit_code, 0u);
    };
    size_t launches = 0, failures = 0;
    for (size_t index = 0; index < cases.size(); ++index) {
        const Json& vector = cases[index];
        const BatchRun& run = first_runs[index];
        SCOPED_TRACE(vector["name"].get<std::string>());
        EXPECT_FALSE(run.timed_out);
        if (vector["outcome"] == "launch") {
            ++launches;
            expect_probe_saw(run, vector["child_command_line_utf16le_hex"]);
        } else {
            ++failures;
            expect_report(run, vector["failure"]);
        }
    }
    for (size_t index = 0; index < launched.size(); ++index) {
        SCOPED_TRACE(std::string("nothing found for ") +
                     (*launched[index])["name"].get<std::string>());
        EXPECT_FALSE(not_found_runs[index].timed_out);
        expect_report(not_found_runs[index], (*launched[index])["not_found"]);
    }
    for (size_t index = 0; index < retried.size(); ++index) {
        SCOPED_TRACE(std::string("pel retry of ") + (*retried[index])["name"].get<std::string>());
        expect_probe_saw(retry_runs[index], (*retried[index])["pel_retry_utf16le_hex"]);
    }
    std::cout << "conformance vectors: " << cases.size() << " cases, " << launches
              << " launches and " << failures << " failures, " << retried.size() << " pel retries, "
              << launched.size() << " runs that find no program\n";
}

}  // namespace
}  // namespace e2e
