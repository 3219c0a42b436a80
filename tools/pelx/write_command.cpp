// pelx write FILE --target PATH [--interpreter NAME] [--node] [--runtime] [--no-prefix]

#include <memory>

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
};

int run_write(const WriteOptions& options, CommandRun& run) {
    std::string bytes, why;
    if (!encode_bin_metadata(options.spec, &bytes, &why)) {
        run.err << "pelx write: refusing to write " << options.file << ": " << why << "\n";
        return exit_refused;
    }
    // The writer keeps to the format; the shim also needs the child's command
    // line to fit, which a target near the size limit does not.
    ShimOutcome outcome = decode_as_shim(bytes);
    if (outcome.failure) {
        ReportText message = message_of(outcome.failure->code);
        run.err << "pelx write: refusing to write " << options.file
                << ": the shim would refuse it at every launch: " << outcome.failure->operation
                << " fails with " << kind_name_of(outcome.failure->code) << " (\""
                << std::string(message.bytes, message.count) << "\")\n";
        return exit_refused;
    }
    if (!write_atomically(options.file, bytes, &why)) {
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
        "place, so it is never left half written; a refused FILE is not touched.\n"
        "\n"
        "Refused, with exit status 1: --node or --runtime without --interpreter, an\n"
        "empty interpreter, --node with an interpreter that does not begin with\n"
        "'node', a file over 65540 bytes, and a target so long that the child's\n"
        "command line could never fit.");
    write->add_option("FILE", options->file, "the bin metadata file to write")->required();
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
    write->callback([options, interpreter, &run] {
        options->spec.has_interpreter = interpreter->count() > 0;
        run.status = run_write(*options, run);
    });
}
