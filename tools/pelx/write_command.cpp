// pelx write FILE --target PATH [--interpreter NAME] [--node] [--runtime] [--no-prefix]
//   [--parents] [--force]

#include <cstdio>
#include <memory>
#include <string_view>

#include "commands.h"
#include "file_access.h"
#include "format/metadata_writer.h"
#include "format/names.h"
#include "report/failure_report.h"
#include "shim_run.h"

namespace {

struct WriteOptions {
    std::string file;
    MetadataSpec spec;
    bool parents = false;
    bool force = false;
};

bool is_control(char16_t unit) { return unit < 0x20; }

std::string unit_name(char16_t unit) {
    char name[8];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(unit));
    return name;
}

// Why no launch could use `text` in its place on the child's command line,
// or "" when one can. The shim copies both texts unchanged: the interpreter
// text first, then the target between double quotes that it adds itself.
std::string unusable_text(const char* what, const std::u16string& text) {
    for (char16_t unit : text) {
        if (is_control(unit)) {
            return std::string(what) + " holds the control character " + unit_name(unit) +
                   ", which no Windows file name can hold, so the shim could start nothing";
        }
    }
    return "";
}

std::string unusable_target(const MetadataSpec& spec) {
    const std::u16string& target = spec.target;
    if (target.empty()) {
        return spec.no_node_modules_prefix
                   ? "the target is empty, so the child's command line would begin with an "
                     "empty program name"
                   : "the target is empty, so the child's command line would name the "
                     "node_modules directory, whose last backslash escapes the closing quote";
    }
    std::string control = unusable_text("the target", target);
    if (!control.empty()) return control;
    if (target.find(u'"') != std::u16string::npos) {
        return "the target holds a double quote; the shim puts the target between double "
               "quotes, so the child would read the path as ending there";
    }
    if (target.back() == u'\\') {
        return "the target ends in a backslash, which escapes the closing quote that the "
               "shim puts after it";
    }
    return "";
}

std::string unusable_interpreter(const MetadataSpec& spec) {
    if (!spec.has_interpreter) return "";
    std::string control = unusable_text("the interpreter", spec.interpreter);
    if (!control.empty()) return control;
    size_t quotes = 0;
    for (char16_t unit : spec.interpreter) quotes += unit == u'"';
    if (quotes % 2 != 0) {
        return "the interpreter holds an odd number of double quotes; the one left open would "
               "pair with the target's opening quote";
    }
    return "";
}

// The name of every bin metadata file: the shim's own with pelx for its exe.
bool named_like_bin_metadata(const std::string& file) {
    constexpr std::string_view extension = ".pelx";
    if (file.size() < extension.size()) return false;
    for (size_t i = 0; i < extension.size(); ++i) {
        char c = file[file.size() - extension.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != extension[i]) return false;
    }
    return true;
}

int refuse(const WriteOptions& options, const std::string& why, CommandRun& run) {
    run.err << "pelx write: refusing to write " << options.file << ": " << why << "\n";
    return exit_refused;
}

int run_write(const WriteOptions& options, CommandRun& run) {
    if (!options.force && !named_like_bin_metadata(options.file)) {
        return refuse(options,
                      "its name does not end in .pelx, as a bin metadata file's does (the "
                      "shim's own name with pelx for its exe); --force writes it all the same",
                      run);
    }
    std::string bytes, why;
    if (!encode_bin_metadata(options.spec, &bytes, &why)) return refuse(options, why, run);
    for (const std::string& unusable :
         {unusable_target(options.spec), unusable_interpreter(options.spec)}) {
        if (!unusable.empty()) return refuse(options, unusable, run);
    }
    // The writer keeps to the format; the shim also needs the child's command
    // line to fit, which a target near the size limit does not.
    ShimOutcome outcome = decode_as_shim(bytes);
    if (outcome.failure) {
        ReportText message = message_of(outcome.failure->code);
        return refuse(
            options,
            "the shim would refuse it at every launch: " + std::string(outcome.failure->operation) +
                " fails with " + kind_name_of(outcome.failure->code) + " (\"" +
                std::string(message.bytes, message.count) + "\")",
            run);
    }
    if (!write_atomically(options.file, bytes, options.parents, &why)) {
        run.err << "pelx write: cannot write " << options.file << ": " << why << "\n";
        return exit_usage;
    }
    run.out << "wrote " << options.file << ", " << bytes.size() << " bytes\n";
    return exit_done;
}

}  // namespace

void add_write_command(CLI::App& pelx, CommandRun& run) {
    auto options = std::make_shared<WriteOptions>();
    CLI::App* write =
        pelx.add_subcommand("write", "write a bin metadata file that the shim accepts");
    write->footer(
        "Writes the target path with its closing quote, one separator unit, and with\n"
        "--interpreter the interpreter text and the two lengths; then the flags with\n"
        "the magic. FILE is written to a temporary file beside it and renamed into\n"
        "place, so it is never left half written, also when SIGINT, SIGTERM or SIGHUP\n"
        "ends pelx; a refused FILE is not touched. A FILE that is replaced keeps its\n"
        "permission bits. A FILE that is a symbolic link, a directory or anything but\n"
        "a regular file is not written (a rename would replace the link, not the file\n"
        "it names).\n"
        "\n"
        "Refused, with exit status 1: a FILE whose name does not end in .pelx (in any\n"
        "case) unless --force is given; --node or --runtime without --interpreter, an\n"
        "empty interpreter, --node with an interpreter that does not begin with\n"
        "'node'; a target or interpreter that no launch could use: a control\n"
        "character in either, a double quote in the target, an empty target or one\n"
        "that ends in a backslash (which would escape the closing quote), an odd\n"
        "number of double quotes in the interpreter; a file over 65540 bytes, and a\n"
        "target so long that the child's command line could never fit.");
    write->add_option("FILE", options->file, "the bin metadata file to write, e.g. tool.pelx")
        ->required()
        ->check(refuse_empty("give the path of the .pelx file to write"));
    add_text_option(*write, "--target", &options->spec.target,
                    "the target, relative to the node_modules directory (without "
                    "--no-prefix), e.g. 'tool\\cli.js'")
        ->required()
        ->type_name("PATH");
    CLI::Option* interpreter =
        add_text_option(*write, "--interpreter", &options->spec.interpreter,
                        "the program that runs the target, e.g. 'node'; the space the child's "
                        "command line needs after it is added (sets has_interpreter)")
            ->type_name("NAME");
    write
        ->add_flag("--node", options->spec.interpreter_is_node,
                   "retry with 'pel' when the interpreter is not found (interpreter_is_node); "
                   "the interpreter must begin with 'node'")
        ->disable_flag_override();
    write
        ->add_flag("--runtime", options->spec.interpreter_is_runtime,
                   "the interpreter is pel itself (interpreter_is_runtime)")
        ->disable_flag_override();
    write
        ->add_flag("--no-prefix", options->spec.no_node_modules_prefix,
                   "the target is not below node_modules (no_node_modules_prefix)")
        ->disable_flag_override();
    write
        ->add_flag("--parents", options->parents,
                   "make FILE's directory, and its parents, where they are missing")
        ->disable_flag_override();
    write->add_flag("--force", options->force, "write FILE although its name does not end in .pelx")
        ->disable_flag_override();
    write->callback([options, interpreter, &run] {
        options->spec.has_interpreter = interpreter->count() > 0;
        run.status = run_write(*options, run);
    });
}
