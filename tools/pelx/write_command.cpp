// pelx write FILE --target PATH [--interpreter NAME] [--node] [--runtime] [--no-prefix]
//   [--parents] [--force]

#include <memory>
#include <string>
#include <string_view>

#include "atomic_write.h"
#include "commands.h"
#include "lib/engine/metadata_check.h"
#include "lib/text/text_helpers.h"
#include "src/format/metadata_layout.h"
#include "terminal_lines.h"

namespace {

// Adds the write subcommand and carries it out. While parsing, CLI11 fills one shared set of
// options; the callback then settles has_interpreter and passes the set to run_write. That checks
// the name, builds the whole content in memory and only then turns to the disk, so a refusal comes
// before anything is written. The outcome travels back through run.status.
struct WriteOptions {
    std::string file;
    MetadataSpec spec;
    bool parents = false;
    bool force = false;
};

// The name of every bin metadata file: the shim's own with pelx for its exe.
bool named_like_bin_metadata(const std::string& file) {
    // Only the end of the path is compared, and case does not count: bin\TOOL.PELX passes,
    // tool.exe does not.
    return ends_with_ignoring_case(file, metadata_file_suffix);
}

// Hands back the status as well as printing the reason, so that a caller can refuse in a single
// return.
int refuse_to_write(const WriteOptions& options, const std::string& why, CommandRun& run) {
    print_line(run.err, "pelx write: refusing to write " + options.file + ": " + why);
    return exit_rejected;
}

int run_write(const WriteOptions& options, CommandRun& run) {
    // --force lifts this name check alone; the content still has to pass writable_bin_metadata
    // below.
    if (!options.force && !named_like_bin_metadata(options.file)) {
        return refuse_to_write(
            options,
            "its name does not end in .pelx, as a bin metadata file's does (the "
            "shim's own name with pelx for its exe); --force writes it all the same",
            run);
    }
    std::string bytes, why;
    // On failure the reason is left in why, which the write step below uses again for its own.
    if (!writable_bin_metadata(options.spec, &bytes, &why)) {
        return refuse_to_write(options, why, run);
    }
    // A failed write ends with exit_usage, not exit_rejected, so a script can tell it from
    // metadata that was refused.
    if (!write_atomically(options.file, bytes, options.parents, &why)) {
        print_line(run.err, "pelx write: cannot write " + options.file + ": " + why);
        return exit_usage;
    }
    print_line(run.out, "wrote " + options.file + ", " + std::to_string(bytes.size()) + " bytes");
    return exit_done;
}

}  // namespace

void add_write_command(CLI::App& pelx, CommandRun& run) {
    // CLI11 keeps references to these fields and fills them when it parses, after this function
    // has returned. The callback's copy of the pointer keeps them alive until then; a local struct
    // would dangle.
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
        "number of double quotes in the interpreter; a file over " +
        std::to_string(metadata_read_limit_bytes) +
        " bytes, and a\n"
        "target so long that the child's command line could never fit.");
    // An empty FILE has to be caught here, since with --force the name check in run_write is
    // skipped.
    write->add_option("FILE", options->file, "the bin metadata file to write, e.g. tool.pelx")
        ->required()
        ->check(refuse_empty("give the path of the .pelx file to write"));
    add_text_option(*write, "--target", &options->spec.target,
                    "the target, relative to the node_modules directory (without "
                    "--no-prefix), e.g. 'tool\\cli.js'")
        ->required()
        ->type_name("PATH");
    // The option's handle is kept because the callback asks it whether --interpreter was given.
    CLI::Option* interpreter =
        add_text_option(*write, "--interpreter", &options->spec.interpreter,
                        "the program that runs the target, e.g. 'node'; the space the child's "
                        "command line needs after it is added (sets has_interpreter)")
            ->type_name("NAME");
    // Without the override, CLI11 rejects forms such as --node=false, so a flag can only turn its
    // field on.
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
    // run is held by reference and must outlive the parse. The callback returns nothing, hence the
    // status goes through it.
    write->callback([options, interpreter, &run] {
        // Counting uses, not testing the text, keeps --interpreter "" apart from no --interpreter:
        // the count is 1, so has_interpreter is true with an empty text. It must be set before
        // run_write reads the spec.
        options->spec.has_interpreter = interpreter->count() > 0;
        run.status = run_write(*options, run);
    });
}
