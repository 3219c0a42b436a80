#include "pelx_cli.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>

#include "file_access.h"
#include "format/metadata_writer.h"
#include "format/names.h"
#include "link_files.h"
#include "link_tree.h"
#include "platform/host/host_process.h"
#include "report/failure_report.h"
#include "shim_stages.h"
#include "utf8_text.h"

namespace {

constexpr int exit_done = 0;
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

// The most a UNICODE_STRING can describe: its Length counts bytes in 16 bits.
constexpr size_t unicode_string_units = 32767;

// ---- Texts

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// A text between ⟨ and ⟩, every unit as itself, so that quotes and spaces
// stand where the shim puts them. A unit no terminal shows (a control, or a
// surrogate without its pair) appears as \u{XXXX}.
std::string shown(const std::u16string& text) {
    std::string out = "\u27e8";
    for (size_t index = 0; index < text.size(); ++index) {
        char16_t unit = text[index];
        if (is_high_surrogate(unit) && index + 1 < text.size() &&
            is_low_surrogate(text[index + 1])) {
            out += utf8_of(text.substr(index, 2));
            ++index;
        } else if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0) || is_high_surrogate(unit) ||
                   is_low_surrogate(unit)) {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\u{%04X}", static_cast<unsigned>(unit));
            out += escape;
        } else {
            out += utf8_of(std::u16string(1, unit));
        }
    }
    return out + "\u27e9";
}

// A JSON string in 7-bit ASCII: every unit outside printable ASCII is one
// \u escape, so the UTF-16 text comes back unit for unit.
std::string json_string(const std::u16string& text) {
    std::string out = "\"";
    for (char16_t unit : text) {
        if (unit == u'"') {
            out += "\\\"";
        } else if (unit == u'\\') {
            out += "\\\\";
        } else if (unit == u'\n') {
            out += "\\n";
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out + "\"";
}

std::string json_string(const std::string& ascii) { return json_string(utf16_of(ascii)); }

std::string hex_of(BinFlags flags) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(flags));
    return text;
}

std::string label(const char* name) {
    std::string text = std::string(name) + ":";
    text.resize(16, ' ');
    return text;
}

// ---- What the shim made of a file

bool has_closing_quote(const std::u16string& target) {
    return !target.empty() && target.back() == u'"';
}

std::u16string target_path_of(const std::u16string& target) {
    return has_closing_quote(target) ? target.substr(0, target.size() - 1) : target;
}

void print_failure(std::ostream& out, const ShimFailure& failure) {
    ReportText message = message_of(failure.code);
    out << label("refused") << kind_name_of(failure.code) << " at stage " << failure.stage << " ("
        << failure.operation << ")\n";
    out << label("message") << std::string(message.bytes, message.count) << "\n";
}

std::string failure_json(const std::optional<ShimFailure>& failure) {
    if (!failure) return "null";
    ReportText message = message_of(failure->code);
    return "{\"kind\":\"" + std::string(kind_name_of(failure->code)) +
           "\",\"code\":" + std::to_string(static_cast<int>(failure->code)) +
           ",\"message\":" + json_string(std::string(message.bytes, message.count)) +
           ",\"stage\":" + std::to_string(failure->stage) + ",\"operation\":\"" +
           failure->operation + "\",\"report\":" + json_string(failure->report) + "}";
}

std::string optional_json(const std::optional<std::u16string>& text) {
    return text ? json_string(*text) : "null";
}

std::string units_json(const std::optional<std::u16string>& command_line) {
    return command_line ? std::to_string(command_line->size() + 1) : "null";
}

void print_show(std::ostream& out, size_t size, const ShimOutcome& outcome) {
    out << label("size") << size << " bytes";
    if (size > metadata_buffer_bytes) {
        out << ", of which the shim reads the first " << metadata_buffer_bytes;
    }
    out << "\n";
    if (outcome.metadata) {
        const DecodedMetadata& metadata = *outcome.metadata;
        out << label("target") << shown(target_path_of(metadata.target))
            << (has_closing_quote(metadata.target) ? " and its closing quote"
                                                   : " without a closing quote")
            << "\n";
        out << label("interpreter")
            << (metadata.flags & has_interpreter ? shown(metadata.interpreter) : "none") << "\n";
        out << label("flags") << hex_of(metadata.flags);
        bool any = false;
        for (const FlagName& flag : flag_names) {
            if (metadata.flags & flag.bit) {
                out << " " << flag.name;
                any = true;
            }
        }
        out << (any ? "" : " (no flag set)") << "\n";
    }
    if (outcome.failure) print_failure(out, *outcome.failure);
}

void print_show_json(std::ostream& out, size_t size, const ShimOutcome& outcome) {
    out << "{\"accepted\":" << (outcome.failure ? "false" : "true") << ",\"size\":" << size;
    if (outcome.metadata) {
        const DecodedMetadata& metadata = *outcome.metadata;
        out << ",\"target\":" << json_string(target_path_of(metadata.target))
            << ",\"closing_quote\":" << (has_closing_quote(metadata.target) ? "true" : "false")
            << ",\"interpreter\":"
            << (metadata.flags & has_interpreter ? json_string(metadata.interpreter) : "null")
            << ",\"flags\":\"" << hex_of(metadata.flags) << "\",\"flag_names\":[";
        const char* comma = "";
        for (const FlagName& flag : flag_names) {
            if (metadata.flags & flag.bit) {
                out << comma << "\"" << flag.name << "\"";
                comma = ",";
            }
        }
        out << "]";
    } else {
        out << ",\"target\":null,\"closing_quote\":null,\"interpreter\":null,\"flags\":null,"
               "\"flag_names\":null";
    }
    out << ",\"failure\":" << failure_json(outcome.failure) << "}\n";
}

void print_explain(std::ostream& out, const ShimOutcome& outcome) {
    if (outcome.nt_path) out << label("nt path") << shown(*outcome.nt_path) << "\n";
    if (outcome.argument_tail)
        out << label("argument tail") << shown(*outcome.argument_tail) << "\n";
    if (outcome.node_modules_dir) {
        out << label("node_modules") << shown(*outcome.node_modules_dir) << "\n";
    }
    if (outcome.command_line) {
        out << label("command line") << shown(*outcome.command_line) << ", "
            << outcome.command_line->size() + 1 << " units with the NUL\n";
    }
    if (outcome.pel_retry) {
        out << label("pel retry") << shown(*outcome.pel_retry) << ", "
            << outcome.pel_retry->size() + 1 << " units with the NUL\n";
    }
    if (outcome.failure) print_failure(out, *outcome.failure);
}

void print_explain_json(std::ostream& out, const ShimOutcome& outcome) {
    out << "{\"accepted\":" << (outcome.failure ? "false" : "true")
        << ",\"nt_path\":" << optional_json(outcome.nt_path)
        << ",\"argument_tail\":" << optional_json(outcome.argument_tail)
        << ",\"node_modules_dir\":" << optional_json(outcome.node_modules_dir)
        << ",\"command_line\":" << optional_json(outcome.command_line)
        << ",\"command_line_units\":" << units_json(outcome.command_line)
        << ",\"pel_retry\":" << optional_json(outcome.pel_retry)
        << ",\"pel_retry_units\":" << units_json(outcome.pel_retry)
        << ",\"failure\":" << failure_json(outcome.failure) << "}\n";
}

// ---- Commands

struct Arguments {
    std::string file;
    std::map<std::string, std::string> values;
    std::set<std::string> switches;
};

struct Command {
    const char* name;
    const char* help;
    std::vector<std::string> value_options;
    std::vector<std::string> required_options;
    std::vector<std::string> switch_options;
    int (*run)(const Arguments& arguments, std::ostream& out, std::ostream& err);
    const char* default_file = nullptr;  // the operand when none is given
};

int usage_error(const char* command, const std::string& problem, std::ostream& err) {
    err << "pelx " << command << ": " << problem << "\nRun 'pelx " << command
        << " --help' for usage.\n";
    return exit_usage;
}

int run_write(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    MetadataSpec spec;
    if (!utf16_of_utf8(arguments.values.at("--target"), &spec.target)) {
        return usage_error("write", "--target is not valid UTF-8", err);
    }
    auto interpreter = arguments.values.find("--interpreter");
    if (interpreter != arguments.values.end()) {
        spec.has_interpreter = true;
        if (!utf16_of_utf8(interpreter->second, &spec.interpreter)) {
            return usage_error("write", "--interpreter is not valid UTF-8", err);
        }
    }
    spec.interpreter_is_node = arguments.switches.count("--node") > 0;
    spec.interpreter_is_runtime = arguments.switches.count("--runtime") > 0;
    spec.no_node_modules_prefix = arguments.switches.count("--no-prefix") > 0;

    std::string bytes, why;
    if (!encode_bin_metadata(spec, &bytes, &why)) {
        err << "pelx write: refusing to write " << arguments.file << ": " << why << "\n";
        return exit_refused;
    }
    // The writer keeps to the format; the shim also needs the child's command
    // line to fit, which a target near the size limit does not.
    ShimOutcome outcome = decode_as_shim(bytes);
    if (outcome.failure) {
        ReportText message = message_of(outcome.failure->code);
        err << "pelx write: refusing to write " << arguments.file
            << ": the shim would refuse it at every launch: " << outcome.failure->operation
            << " fails with " << kind_name_of(outcome.failure->code) << " (\""
            << std::string(message.bytes, message.count) << "\")\n";
        return exit_refused;
    }
    if (!write_atomically(arguments.file, bytes, &why)) {
        err << "pelx write: cannot write " << arguments.file << ": " << why << "\n";
        return exit_usage;
    }
    out << "wrote " << arguments.file << ", " << bytes.size() << " bytes\n";
    return exit_done;
}

int run_show(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    std::string bytes, why;
    if (!read_file(arguments.file, &bytes, &why)) {
        err << "pelx show: cannot read " << arguments.file << ": " << why << "\n";
        return exit_usage;
    }
    ShimOutcome outcome = decode_as_shim(bytes);
    if (arguments.switches.count("--json")) {
        print_show_json(out, bytes.size(), outcome);
    } else {
        print_show(out, bytes.size(), outcome);
    }
    return outcome.failure ? exit_refused : exit_done;
}

int run_explain(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    std::u16string image_path, own_command_line;
    if (!utf16_of_utf8(arguments.values.at("--image"), &image_path)) {
        return usage_error("explain", "--image is not valid UTF-8", err);
    }
    auto command_line = arguments.values.find("--command-line");
    if (command_line != arguments.values.end() &&
        !utf16_of_utf8(command_line->second, &own_command_line)) {
        return usage_error("explain", "--command-line is not valid UTF-8", err);
    }
    // The process parameter block counts each in bytes, in 16 bits.
    if (image_path.size() > unicode_string_units ||
        own_command_line.size() > unicode_string_units) {
        return usage_error("explain",
                           "--image and --command-line hold at most " +
                               std::to_string(unicode_string_units) + " UTF-16 units each",
                           err);
    }
    std::string bytes, why;
    if (!read_file(arguments.file, &bytes, &why)) {
        err << "pelx explain: cannot read " << arguments.file << ": " << why << "\n";
        return exit_usage;
    }
    ShimOutcome outcome = explain_as_shim(bytes, image_path, own_command_line);
    if (arguments.switches.count("--json")) {
        print_explain_json(out, outcome);
    } else {
        print_explain(out, outcome);
    }
    return outcome.failure ? exit_refused : exit_done;
}

int run_link_command(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    LinkOptions options;
    options.node_modules = path_of_utf8(arguments.file);
    options.recursive = arguments.switches.count("--recursive") > 0;
    options.dry_run = arguments.switches.count("--dry-run") > 0;
    options.json = arguments.switches.count("--json") > 0;
    options.copy = arguments.switches.count("--copy") > 0;
    options.prune = arguments.switches.count("--prune") > 0;
    options.verbose = arguments.switches.count("--verbose") > 0;
    auto shim = arguments.values.find("--shim");
    if (shim != arguments.values.end()) options.shim = path_of_utf8(shim->second);
    return run_link(options, out, err);
}

constexpr const char* overview_help =
    "usage: pelx COMMAND [OPTIONS]\n"
    "\n"
    "Writes, shows and explains the bin metadata files (.pelx) that sit beside\n"
    "pel's bin shims, with the shim's own decoding and command-line code.\n"
    "\n"
    "commands:\n"
    "  write FILE --target PATH [--interpreter NAME] [--node] [--runtime] [--no-prefix]\n"
    "      write a bin metadata file that the shim accepts\n"
    "  show FILE [--json]\n"
    "      decode FILE as the shim does and print what it holds\n"
    "  explain FILE --image PATH [--command-line TEXT] [--json]\n"
    "      run the shim's stages 2 to 6 on FILE and print the child's command line,\n"
    "      or the failure the shim would report\n"
    "  link [DIR] [--recursive] [--dry-run] [--json] [--copy] [--prune] [--verbose]\n"
    "       [--shim FILE]\n"
    "      put a shim and its bin metadata in DIR/.bin for every command of the\n"
    "      packages in the node_modules directory DIR\n"
    "\n"
    "Run 'pelx COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit status: 0 done; 1 the shim would refuse the file; 2 bad usage, or FILE\n"
    "cannot be read or written.\n";

constexpr const char* texts_help =
    "Texts are shown between \u27e8 and \u27e9 exactly as the shim holds them, so every\n"
    "quote and space is where the shim puts it; a control character or a lone\n"
    "surrogate appears as \\u{XXXX}. With --json the output is one JSON object, and\n"
    "every unit outside printable ASCII is one \\u escape.\n";

const Command commands[] = {
    {"write",
     "usage: pelx write FILE --target PATH [--interpreter NAME] [--node] [--runtime]\n"
     "                  [--no-prefix]\n"
     "\n"
     "Writes a bin metadata file that the shim accepts: the target path with its\n"
     "closing quote, one separator unit, and with --interpreter the interpreter\n"
     "text, the two lengths; then the flags with the magic. FILE is written to a\n"
     "temporary file beside it and renamed into place, so it is never left half\n"
     "written; a refused FILE is not touched.\n"
     "\n"
     "options:\n"
     "  --target PATH         the target, relative to the node_modules directory\n"
     "                        (without --no-prefix), e.g. 'tool\\cli.js'\n"
     "  --interpreter NAME    the program that runs the target, e.g. 'node'; the\n"
     "                        space the child's command line needs after it is\n"
     "                        added (sets has_interpreter)\n"
     "  --node                retry with 'pel' when the interpreter is not found\n"
     "                        (interpreter_is_node); the interpreter must begin\n"
     "                        with 'node'\n"
     "  --runtime             the interpreter is pel itself (interpreter_is_runtime)\n"
     "  --no-prefix           the target is not below node_modules\n"
     "                        (no_node_modules_prefix)\n"
     "\n"
     "Refused, with exit status 1: --node or --runtime without --interpreter, an\n"
     "empty interpreter, --node with an interpreter that does not begin with\n"
     "'node', a file over 65540 bytes, and a target so long that the child's\n"
     "command line could never fit.\n",
     {"--target", "--interpreter"},
     {"--target"},
     {"--node", "--runtime", "--no-prefix"},
     run_write},
    {"show",
     "usage: pelx show FILE [--json]\n"
     "\n"
     "Decodes FILE with the shim's decoder and prints its size, the target, the\n"
     "interpreter and the flags by name. The shim's command-line assembly then runs\n"
     "on it with the shortest node_modules directory and no arguments, so a file\n"
     "that no launch could accept is caught too. For a file the shim would refuse\n"
     "it prints the failure kind, the stage and operation that report it and the\n"
     "message, and exits with status 1.\n"
     "\n"
     "options:\n"
     "  --json                print one JSON object\n",
     {},
     {},
     {"--json"},
     run_show},
    {"explain",
     "usage: pelx explain FILE --image PATH [--command-line TEXT] [--json]\n"
     "\n"
     "Runs the shim's stages 2 to 6 as if the shim PATH had been started with the\n"
     "command line TEXT and FILE were its bin metadata file, and prints, one per\n"
     "line, the NT path it opens, the argument tail, the node_modules directory,\n"
     "the child's command line and, where the shim would make it, the command\n"
     "line of the retry with 'pel' when node is not found. A failure is printed\n"
     "with the stage and operation that report it, after what the earlier stages\n"
     "found, and the exit status is 1.\n"
     "\n"
     "options:\n"
     "  --image PATH          the shim's image path, e.g.\n"
     "                        'C:\\p\\node_modules\\.bin\\tool.exe'\n"
     "  --command-line TEXT   the shim's own command line, e.g. 'tool --fix a.js';\n"
     "                        without it the shim gets no arguments\n"
     "  --json                print one JSON object\n",
     {"--image", "--command-line"},
     {"--image"},
     {"--json"},
     run_explain},
    {"link",
     "usage: pelx link [DIR] [--recursive] [--dry-run] [--json] [--copy] [--prune]\n"
     "                 [--verbose] [--shim FILE]\n"
     "\n"
     "Puts DIR/.bin/NAME.exe, the shim, and DIR/.bin/NAME.pelx, its bin metadata,\n"
     "for every command NAME that a package in the node_modules directory DIR\n"
     "(default ./node_modules) gives in its package.json: `bin` as one path or as\n"
     "an object of paths, else every file of `directories.bin`. The target runs\n"
     "directly when it is a Windows program (.exe, .com, or 'MZ' at its start) or\n"
     "a batch file (.cmd, .bat); through the program of its #! line (after env\n"
     "and its -S and NAME=value words), or through node for a .js, .cjs or .mjs\n"
     "file without one. Names that cannot be Windows file names, paths that leave\n"
     "the package and targets that cannot be told how to run are refused with\n"
     "the reason; two packages giving one name (or names differing only by case)\n"
     "link the first by sorted order. Every file is written to a temporary name\n"
     "and renamed into place; a file already right is not touched, so a second\n"
     "run changes nothing. No other file in .bin is touched. docs/linking.md has\n"
     "the rules.\n"
     "\n"
     "options:\n"
     "  --recursive           link every nested node_modules below a package into\n"
     "                        its own .bin too; each directory is visited once\n"
     "  --dry-run             write nothing; say what would be done\n"
     "  --json                print one JSON document with every command's outcome\n"
     "  --copy                a copy of the shim per command, not hard links to one\n"
     "  --prune               remove NAME.exe and NAME.pelx when the .pelx decodes\n"
     "                        and no package gives NAME any more\n"
     "  --verbose             a line for each command already right, too\n"
     "  --shim FILE           the shim image to use instead of the one pelx carries\n"
     "\n"
     "Exit status: 0 every command linked or already right; 1 a command refused,\n"
     "skipped or in conflict; 2 bad usage, DIR unreadable or a failed write.\n",
     {"--shim"},
     {},
     {"--recursive", "--dry-run", "--json", "--copy", "--prune", "--verbose"},
     run_link_command,
     "node_modules"},
};

bool takes(const std::vector<std::string>& options, const std::string& name) {
    return std::find(options.begin(), options.end(), name) != options.end();
}

// Gives "" when `words` suit `command`, or what is wrong with them; a
// --help among the options sets `help` and ends the parse.
std::string parse_arguments(const Command& command, const std::vector<std::string>& words,
                            Arguments* arguments, bool* help) {
    std::vector<std::string> operands;
    bool options_ended = false;
    for (size_t index = 0; index < words.size(); ++index) {
        const std::string& word = words[index];
        if (options_ended || word.size() < 2 || word[0] != '-') {
            operands.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        if (word == "--help" || word == "-h") {
            *help = true;
            return "";
        }
        size_t equals = word.find('=');
        std::string name = word.substr(0, equals);
        if (takes(command.value_options, name)) {
            std::string value;
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (index + 1 < words.size()) {
                value = words[++index];
            } else {
                return name + " needs a value";
            }
            if (!arguments->values.emplace(name, value).second) return name + " is given twice";
        } else if (equals == std::string::npos && takes(command.switch_options, name)) {
            if (!arguments->switches.insert(name).second) return name + " is given twice";
        } else {
            return "unknown option " + word;
        }
    }
    if (operands.empty() && command.default_file != nullptr)
        operands.push_back(command.default_file);
    if (operands.empty()) return "missing FILE";
    if (operands.size() > 1) return "unexpected argument " + operands[1];
    arguments->file = operands[0];
    for (const std::string& required : command.required_options) {
        if (arguments->values.count(required) == 0) return "missing " + required;
    }
    return "";
}

}  // namespace

int run_pelx(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    if (words.empty()) {
        err << overview_help;
        return exit_usage;
    }
    if (words[0] == "--help" || words[0] == "-h") {
        out << overview_help;
        return exit_done;
    }
    for (const Command& command : commands) {
        if (words[0] != command.name) continue;
        Arguments arguments;
        bool help = false;
        std::string problem = parse_arguments(
            command, std::vector<std::string>(words.begin() + 1, words.end()), &arguments, &help);
        if (help) {
            out << command.help;
            // The commands that print texts are show and explain.
            if (command.run == run_show || command.run == run_explain) {
                out << "\n" << texts_help;
            }
            return exit_done;
        }
        if (!problem.empty()) return usage_error(command.name, problem, err);
        return command.run(arguments, out, err);
    }
    err << "pelx: unknown command '" << words[0] << "'\nRun 'pelx --help' for usage.\n";
    return exit_usage;
}
