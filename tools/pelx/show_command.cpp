// pelx show FILE [--json]

#include <memory>
#include <string>

#include "commands.h"
#include "display.h"
#include "lib/engine/file_access.h"
#include "lib/engine/shim_run.h"
#include "src/format/metadata_layout.h"
#include "terminal_lines.h"

namespace {

// Registers the show subcommand and carries it out. Parsing fills a ShowOptions, then the callback
// passes it to run_show, whose result becomes run.status. run_show reads the file, puts its bytes
// through the shim's logic and prints the outcome as text or JSON.
struct ShowOptions {
    std::string file;
    bool json = false;
};

int run_show(const ShowOptions& options, CommandRun& run) {
    FileRead read;
    std::string why;
    // An unreadable file gives one line on err and nothing on out, even with --json.
    if (!read_bin_metadata_file(options.file, &read, &why)) {
        print_line(run.err, "pelx show: cannot read " + options.file + ": " + why);
        return exit_usage;
    }
    // The bytes stop at the shim's own read limit, so a longer file is judged by the part the shim
    // would see.
    ShimOutcome outcome = decode_as_shim(read.bytes);
    if (options.json) {
        print_show_json(run.out, read, outcome);
    } else {
        print_show(run.out, read, outcome);
    }
    return outcome.failure ? exit_rejected : exit_done;
}

}  // namespace

void add_show_command(CLI::App& pelx, CommandRun& run) {
    // Parsing and the callback use the options after this function returns; the callback's copy of
    // the pointer keeps them alive.
    auto options = std::make_shared<ShowOptions>();
    CLI::App* show =
        pelx.add_subcommand("show", "decode FILE as the shim does and print what it holds");
    show->footer(
        std::string("Decodes FILE with the shim's decoder and prints its size, the target, the\n"
                    "interpreter and the flags by name. The shim then runs on it with the\n"
                    "shortest node_modules directory and no arguments, so a file that no launch\n"
                    "could accept is caught too. For a file the shim would refuse it prints the\n"
                    "failure kind, the stage and operation that report it and the message, and\n"
                    "exits with status 1. It reads no more of FILE than the shim does, ") +
        std::to_string(metadata_read_limit_bytes) +
        "\nbytes, and one more to tell that FILE is longer.\n\n" + stages_help() + "\n\n" +
        texts_help + "\n\n" + lines_help);
    show->add_option("FILE", options->file, "the bin metadata file to read")->required();
    show->add_flag("--json", options->json, "print one JSON object")->disable_flag_override();
    // run is captured by reference, so it must outlive the parse.
    show->callback([options, &run] { run.status = run_show(*options, run); });
}
