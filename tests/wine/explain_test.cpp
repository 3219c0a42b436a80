// `pelx explain` runs the shim's stages on the host; here it is held to the
// real shim under Wine. For each bin metadata file, pelx is asked about the
// very image path and command line that the driver then starts, and the
// command line the probe receives must be the one pelx printed, the report
// the shim writes the one pelx predicted.

#include <sys/wait.h>

#include <map>
#include <stdexcept>
#include <string_view>

#include "e2e_fixture.h"
#include "format/names.h"
#include "platform/host/host_process.h"

namespace e2e {
namespace {

// Just enough of JSON for what pelx prints: objects, strings with their
// escapes, numbers, true, false and null.
struct Json {
    enum class Kind { null, boolean, number, string, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::u16string string;
    std::map<std::string, Json> members;

    bool is_null() const { return kind == Kind::null; }
    const Json& operator[](const std::string& key) const {
        auto member = members.find(key);
        if (kind != Kind::object || member == members.end()) {
            throw std::runtime_error("no member \"" + key + "\"");
        }
        return member->second;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    Json document() {
        Json value = next();
        skip_space();
        if (at_ != text_.size()) fault("text after the value");
        return value;
    }

private:
    [[noreturn]] void fault(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(at_));
    }
    void skip_space() {
        while (at_ < text_.size() &&
               std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) {
            ++at_;
        }
    }
    char take() {
        if (at_ >= text_.size()) fault("end of text");
        return text_[at_++];
    }
    bool take_word(std::string_view word) {
        if (text_.compare(at_, word.size(), word) != 0) return false;
        at_ += word.size();
        return true;
    }

    Json next() {
        skip_space();
        Json value;
        if (take_word("null")) return value;
        if (take_word("true") || take_word("false")) {
            value.kind = Json::Kind::boolean;
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
            return value;
        }
        if (at_ < text_.size() && text_[at_] == '"') {
            value.kind = Json::Kind::string;
            value.string = string();
            return value;
        }
        if (at_ < text_.size() && text_[at_] == '{') return object();
        size_t used = 0;
        try {
            value.number = std::stod(text_.substr(at_), &used);
        } catch (const std::exception&) {
            fault("no value");
        }
        at_ += used;
        value.kind = Json::Kind::number;
        return value;
    }

    Json object() {
        Json value;
        value.kind = Json::Kind::object;
        take();
        skip_space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return value;
        }
        for (;;) {
            skip_space();
            std::string key = utf8_of(string());
            skip_space();
            if (take() != ':') fault("no colon");
            value.members[key] = next();
            skip_space();
            char after = take();
            if (after == '}') return value;
            if (after != ',') fault("no comma");
        }
    }

    // A string's units: pelx writes every unit outside printable ASCII as
    // one \u escape.
    std::u16string string() {
        if (take() != '"') fault("no string");
        std::u16string units;
        for (;;) {
            char c = take();
            if (c == '"') return units;
            if (static_cast<unsigned char>(c) >= 0x80) fault("a byte beyond ASCII");
            if (c != '\\') {
                units.push_back(static_cast<char16_t>(c));
                continue;
            }
            char escape = take();
            switch (escape) {
            case '"':
            case '\\':
            case '/':
                units.push_back(static_cast<char16_t>(escape));
                break;
            case 'b':
                units.push_back(u'\b');
                break;
            case 'f':
                units.push_back(u'\f');
                break;
            case 'n':
                units.push_back(u'\n');
                break;
            case 'r':
                units.push_back(u'\r');
                break;
            case 't':
                units.push_back(u'\t');
                break;
            case 'u': {
                std::string digits;
                for (int i = 0; i < 4; ++i) digits.push_back(take());
                units.push_back(static_cast<char16_t>(std::stoul(digits, nullptr, 16)));
                break;
            }
            default:
                fault("an unknown escape");
            }
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

struct Explained {
    int exit_status;
    Json json;
};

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
    return Explained{WEXITSTATUS(result.wait_status),
                     JsonReader(result.standard_output).document()};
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
            std::string predicted = utf8_of(json["failure"]["report"].string);
            EXPECT_EQ(utf8_of(json["failure"]["kind"].string), kind_name_of(row.failure));
            EXPECT_EQ(predicted, report_of(row.failure));
            expect_failure(result, predicted);
            continue;
        }
        EXPECT_EQ(explained.exit_status, 0);
        EXPECT_TRUE(json["failure"].is_null());
        const Json& seen = json[row.expect == Expect::pel_retry ? "pel_retry" : "command_line"];
        ASSERT_FALSE(seen.is_null()) << "pelx explain printed no such command line";
        expect_probe_ran(result, ProbeSaw{seen.string, dos_path_of(scratch())});
    }
}

}  // namespace
}  // namespace e2e
