// pelx explain FILE --image PATH [--command-line TEXT] [--json]

#include <memory>

#include "commands.h"
#include "display.h"
#include "lib/engine/file_access.h"
#include "lib/engine/shim_run.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "terminal_lines.h"

namespace {

// Filled by the parser and read by run_explain once parsing has succeeded. An own_command_line
// left empty means a shim started without arguments.
struct ExplainOptions {
    std::string file;
    std::u16string image_path;
    std::u16string own_command_line;
    bool json = false;
};

// What would make the run explain another shim than the one meant: a path
// as Linux writes it, or an image name without .exe, whose last three
// characters the shim replaces all the same.
void warn_of_image_path(const ExplainOptions& options, const ShimOutcome& outcome,
                        CommandRun& run) {
    // The image must not be empty, or front() has nothing to give; the refuse_empty check on
    // --image sees to that before the callback runs.
    const std::u16string& image = options.image_path;
    const std::string example = "such as C:\\p\\node_modules\\.bin\\tool.exe";
    // At most one of the two slash warnings is given, since a Linux path holds forward slashes
    // anyway. The check of the suffix below is separate, so "/p/tool" gets two warnings in all.
    if (image.front() == u'/') {
        print_line(run.err,
                   "pelx explain: warning: --image looks like a Linux path; the shim sees its "
                   "image path as Windows gives it, " +
                       example + " (under Wine, Z: and the path with backslashes)");
    } else if (image.find(u'/') != std::u16string::npos) {
        print_line(run.err,
                   "pelx explain: warning: --image holds forward slashes; the shim sees its "
                   "image path as Windows gives it, with backslashes, " +
                       example);
    }
    // Case does not matter, so TOOL.EXE passes. By the replacement that the warning describes,
    // "mytool" would become "mytpelx", whereas "tool.exe" becomes "tool.pelx".
    if (!ends_with_ignoring_case(image, image_file_suffix)) {
        std::string warning =
            "pelx explain: warning: --image does not end in .exe; the shim replaces the last "
            "three characters of its image path with pelx all the same";
        if (outcome.nt_path) warning += ", and opens " + utf8_of(*outcome.nt_path);
        print_line(run.err, warning);
    }
}

// Gives the exit status: 2 when the file cannot be read, with nothing on standard output, 1 when
// the shim would refuse it, and 0 otherwise. A warning alone does not change the status.
int run_explain(const ExplainOptions& options, CommandRun& run) {
    FileRead read;
    std::string why;
    if (!read_bin_metadata_file(options.file, &read, &why)) {
        print_line(run.err, "pelx explain: cannot read " + options.file + ": " + why);
        return exit_usage;
    }
    ShimOutcome outcome = explain_as_shim(read.bytes, options.image_path, options.own_command_line);
    // Comes after the run because the warning cites the NT path found by it. Warnings go to `err`,
    // so with --json standard output still holds a single object.
    warn_of_image_path(options, outcome, run);
    if (options.json) {
        print_explain_json(run.out, read, outcome);
    } else {
        print_explain(run.out, read, outcome);
    }
    return outcome.failure ? exit_rejected : exit_done;
}

}  // namespace

void add_explain_command(CLI::App& pelx, CommandRun& run) {
    // Shared, because this function returns before the command line is parsed: the options
    // registered below keep pointers into the object, and the callback's copy of the pointer keeps
    // it alive for them.
    auto options = std::make_shared<ExplainOptions>();
    CLI::App* explain = pelx.add_subcommand(
        "explain",
        "run the shim on FILE and print the child's command line, or the failure the shim "
        "would report");
    explain->footer(
        std::string(
            "Runs the shim as if PATH had been started with the command line TEXT and FILE\n"
            "were its bin metadata file, and prints, one per line, the NT path it opens,\n"
            "the argument tail, the node_modules directory, the child's command line and,\n"
            "where the shim would make it, the command line of the retry with 'pel' when\n"
            "node is not found. A failure is printed with the stage and operation that\n"
            "report it, after what the earlier stages found, and the exit status is 1.\n"
            "An empty PATH is bad usage; one with forward slashes, a Linux path or one\n"
            "that does not end in .exe gets a warning on standard error.\n\n") +
        stages_help() + "\n\n" + texts_help + "\n\n" + lines_help);
    explain->add_option("FILE", options->file, "the bin metadata file to read")->required();
    // Both texts are bounded by unicode_string_units, so a longer one ends as bad usage and never
    // reaches the shim's code.
    add_text_option(*explain, "--image", &options->image_path,
                    "the shim's image path, e.g. 'C:\\p\\node_modules\\.bin\\tool.exe'",
                    unicode_string_units)
        ->required()
        ->type_name("PATH")
        ->check(refuse_empty("give the shim's image path, e.g. "
                             "'C:\\p\\node_modules\\.bin\\tool.exe'"));
    add_text_option(*explain, "--command-line", &options->own_command_line,
                    "the shim's own command line, e.g. 'tool --fix a.js'; without it the shim "
                    "gets no arguments",
                    unicode_string_units)
        ->type_name("TEXT");
    // Without the override, a form such as --json=false is refused instead of quietly turning the
    // flag off.
    explain->add_flag("--json", options->json, "print one JSON object")->disable_flag_override();
    // Runs only when the explain subcommand was given. `run` is held by reference, so it must
    // outlive the parsing of the application.
    explain->callback([options, &run] { run.status = run_explain(*options, run); });
}
