// `pelx explain` runs the shim's own run sequence on the host; here it is held
// to the real shim under Wine. For each bin metadata file, pelx is asked about
// the very image path and command line that the driver then starts, and the
// command line the probe receives must be the one pelx printed, the report
// the shim writes the one pelx predicted.

#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "e2e_fixture.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "src/report/failure.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

struct Explained {
    int exit_status;
    Json json;
};

std::u16string utf16_text(const Json& text) {
    std::u16string units;
    if (!utf16_of_utf8(text.get<std::string>(), &units)) {
        throw std::runtime_error("pelx explain printed a string that is not UTF-8");
    }
    return units;
}

// pelx explain FILE --image IMAGE --command-line COMMAND_LINE --json, as a
// user runs it.
Explained pelx_explain(const fs::path& file, const std::u16string& image,
                       const std::u16string& command_line) {
    RunOptions options;
    options.time_limit = std::chrono::seconds{60};
    wine::ProcessResult result =
        wine::run_program({PEL_PELX, "explain", file.string(), "--image", utf8_of(image),
                           "--command-line", utf8_of(command_line), "--json"},
                          options);
    if (result.timed_out || !WIFEXITED(result.wait_status) || !result.standard_error.empty()) {
        throw std::runtime_error("pelx explain did not end normally: " + result.standard_error);
    }
    return Explained{WEXITSTATUS(result.wait_status), Json::parse(result.standard_output)};
}

MetadataSpec node_tool() { return node_script_metadata(u"pkg\\cli.js"); }

// The file of `spec` with target_byte_length made odd: the length field
// starts 10 bytes before the end.
std::string with_odd_target_length(const MetadataSpec& spec) {
    std::string bytes = metadata_bytes(spec);
    bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] + 1);
    return bytes;
}

class ExplainAgrees : public WineTest {};

TEST_F(ExplainAgrees, WithTheChildCommandLineAndTheReportOfTheRealShim) {
    // Which command line of explain's the probe must have received, or
    // which failure both must tell.
    enum class Expect { child_command_line, pel_retry, failure };
    MetadataSpec outside;  // its target is filled in below, in the tree
    outside.no_node_modules_prefix = true;
    MetadataSpec cmd_file;
    cmd_file.target = u"pkg\\run.cmd";
    cmd_file.has_interpreter = true;
    cmd_file.interpreter = u"probe";

    struct Row {
        const char* name;
        std::optional<MetadataSpec> spec;  // or the bytes, for a corrupt file
        std::string bytes;
        std::vector<std::string> on_path;
        std::u16string tail;
        Expect expect;
        FailureCode failure = FailureCode::node_modules_dir_not_found;
    } rows[] = {
        {"typical: node runs the target",
         node_tool(),
         "",
         {"node.exe"},
         u" --fix  \"a b\" c\\ \u00e9\u4e2d",
         Expect::child_command_line},
        {"node missing: the retry with pel",
         node_tool(),
         "",
         {"pel.exe"},
         u" --fix a.js",
         Expect::pel_retry},
        {"without an interpreter",
         probe_target(),
         "",
         {},
         u"   x \"\" y",
         Expect::child_command_line},
        {"no_node_modules_prefix: the target as written",
         outside,
         "",
         {},
         u" --flag",
         Expect::child_command_line},
        {"corrupt: an odd target length",
         std::nullopt,
         with_odd_target_length(node_tool()),
         {"node.exe"},
         u" --fix",
         Expect::failure,
         FailureCode::metadata_out_of_bounds},
        {"a .cmd target with & in the tail",
         cmd_file,
         "",
         {"probe.exe"},
         u" a&b",
         Expect::failure,
         FailureCode::unsafe_cmd_argument},
    };
    int index = 0;
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name = "case" + std::to_string(++index);
        ShimTree tree = make_tree(name);
        if (row.spec && row.spec->no_node_modules_prefix) {
            fs::path elsewhere = tree.project / "elsewhere";
            fs::create_directories(elsewhere);
            fs::copy_file(PEL_PROBE_IMAGE, elsewhere / "probe.exe");
            row.spec->target = dos_path_of(elsewhere / "probe.exe");
        }
        write_file(tree.metadata(), row.spec ? metadata_bytes(*row.spec) : row.bytes);
        std::u16string command_line = tree.shim_dos() + row.tail;

        Explained explained = pelx_explain(tree.metadata(), tree.shim_dos(), command_line);
        RunOptions options;
        options.environment["WINEPATH"] =
            narrow(dos_path_of(program_directory(name + "-path", row.on_path)));
        DriverRun result = run(command_line, options);

        const Json& json = explained.json;
        if (row.expect == Expect::failure) {
            EXPECT_EQ(explained.exit_status, 1);
            ASSERT_FALSE(json["failure"].is_null()) << "pelx explain predicted no failure";
            std::string predicted = json["failure"]["report"];
            EXPECT_EQ(json["failure"]["kind"], kind_name_of(row.failure));
            EXPECT_EQ(predicted, report_of(row.failure));
            expect_failure(result, predicted);
            continue;
        }
        EXPECT_EQ(explained.exit_status, 0);
        EXPECT_TRUE(json["failure"].is_null());
        const Json& seen = json[row.expect == Expect::pel_retry ? "pel_retry" : "command_line"];
        ASSERT_FALSE(seen.is_null()) << "pelx explain printed no such command line";
        expect_probe_ran(result, ProbeSaw{utf16_text(seen), dos_path_of(scratch())});
    }
}

}  // namespace
}  // namespace e2e
