// pelx link [DIR] [--recursive] [--dry-run] [--json] [--copy] [--prune]
//           [--verbose] [--arch x64|arm64 | --shim FILE]

#include <memory>

#include "commands.h"
#include "link_files.h"
#include "link_tree.h"

void add_link_command(CLI::App& pelx, CommandRun& run) {
    auto options = std::make_shared<LinkOptions>();
    auto directory = std::make_shared<std::string>("node_modules");
    auto shim = std::make_shared<std::string>();
    CLI::App* link = pelx.add_subcommand(
        "link", "put a shim and its bin metadata in DIR/.bin for every command of DIR's packages");
    link->footer(
        "Puts DIR/.bin/NAME.exe, the shim, and DIR/.bin/NAME.pelx, its bin metadata,\n"
        "for every command NAME that a package in the node_modules directory DIR\n"
        "gives in its package.json: `bin` as one path or as an object of paths, else\n"
        "every file of `directories.bin`. The target runs directly when it is a\n"
        "Windows program (.exe, .com, or 'MZ' at its start) or a batch file (.cmd,\n"
        ".bat); through the program of its #! line (after env and its -S and\n"
        "NAME=value words); or through node for a .js, .cjs or .mjs file without one.\n"
        "Names that cannot be Windows file names, paths that leave the package and\n"
        "targets that cannot be told how to run are refused with the reason; of two\n"
        "packages giving one name (or names differing only by case) the first in\n"
        "sorted order is linked. Every file is written to a temporary name and\n"
        "renamed into place; a file already right is not touched, so a second run\n"
        "changes nothing. No other file in .bin is touched. docs/linking.md has the\n"
        "rules.\n"
        "\n"
        "Exit status: 0 every command linked or already right; 1 a command refused,\n"
        "skipped or in conflict; 2 bad usage, DIR unreadable or a failed write.");
    link->add_option("DIR", *directory, "the node_modules directory (default: ./node_modules)");
    link->add_flag("--recursive", options->recursive,
                   "link every nested node_modules below a package into its own .bin too; "
                   "each directory is visited once")
        ->disable_flag_override();
    link->add_flag("--dry-run", options->dry_run, "write nothing; say what would be done")
        ->disable_flag_override();
    link->add_flag("--json", options->json, "print one JSON document with every outcome")
        ->disable_flag_override();
    link->add_flag("--copy", options->copy, "a copy of the shim per command, not hard links to one")
        ->disable_flag_override();
    link->add_flag("--prune", options->prune,
                   "remove NAME.exe and NAME.pelx when the .pelx decodes and no package gives "
                   "NAME any more")
        ->disable_flag_override();
    link->add_flag("--verbose", options->verbose, "a line for each command already right, too")
        ->disable_flag_override();
    CLI::Option* shim_option =
        link->add_option("--shim", *shim, "the shim image to use instead of one pelx carries")
            ->type_name("FILE");
    link->add_option("--arch", options->architecture,
                     "the machine of the tree: which of the shim images pelx carries to place "
                     "(default: x64)")
        ->check(CLI::IsMember({"x64", "arm64"}))
        ->excludes(shim_option);
    link->callback([options, directory, shim, &run] {
        options->node_modules = path_of_utf8(*directory);
        if (!shim->empty()) options->shim = path_of_utf8(*shim);
        run.status = run_link(*options, run.out, run.err);
    });
}
