// pelx link [DIR] [--recursive] [--dry-run] [--json] [--copy] [--prune]
//           [--replace-foreign] [--verbose] [--arch x64|arm64 | --shim FILE]

#include <algorithm>
#include <chrono>
#include <memory>

#include "commands.h"
#include "display.h"
#include "file_access.h"
#include "link_plan.h"
#include "link_writes.h"
#include "shim_image.h"

namespace {

// A bound on what is read of a shim image given with --shim.
constexpr size_t shim_image_limit = 16 << 20;

// The image every shim is to hold: the one pelx carries for the machine, or
// the one given. Gives false with the message for standard error.
bool image_of(const LinkOptions& options, std::string* image, std::string* message) {
    if (options.shim.empty()) {
        std::span<const ShimImage> images = carried_shim_images();
        auto carried = std::find_if(images.begin(), images.end(), [&](const ShimImage& image) {
            return image.architecture == options.architecture;
        });
        if (carried == images.end()) {
            *message = "this pelx was built without the " + options.architecture +
                       " shim image; give one with --shim FILE";
            return false;
        }
        *image = std::string(carried->bytes);
        return true;
    }
    std::string why;
    if (!read_head(options.shim, shim_image_limit + 1, image, &why)) {
        *message = "the shim " + utf8_of_path(options.shim) + " " + why;
        return false;
    }
    if (image->size() > shim_image_limit || image->compare(0, 2, "MZ") != 0) {
        *message = "the shim " + utf8_of_path(options.shim) + " is not a Windows program";
        return false;
    }
    return true;
}

// Gives exit_done, exit_refused when a command was refused, skipped or in
// conflict, or exit_usage when the tree could not be read or a write failed.
int run_link(const LinkOptions& options, std::ostream& out, std::ostream& err) {
    auto started = std::chrono::steady_clock::now();
    std::string image, message;
    if (!image_of(options, &image, &message)) {
        err << "pelx link: " << message << "\n";
        return exit_usage;
    }
    std::string ignored;  // whatever stands in the way, it is no directory to link
    if (target_type(options.node_modules, &ignored) != std::filesystem::file_type::directory) {
        err << "pelx link: " << utf8_of_path(options.node_modules) << " is no directory\n";
        return exit_usage;
    }
    std::vector<BinPlan> plans = plan_link(options);
    for (BinPlan& plan : plans) write_bin(options, image, plan);

    std::vector<size_t> counts = outcome_counts(plans);
    auto count = [&](Outcome outcome) { return counts[static_cast<int>(outcome)]; };
    int status = count(Outcome::failed) > 0 ? exit_usage
                 : count(Outcome::refused) + count(Outcome::skipped) + count(Outcome::conflict) > 0
                     ? exit_refused
                     : exit_done;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_link(out, err, options, plans, status, seconds);
    return status;
}

}  // namespace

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
        "sorted order is linked. A new file is created in place, NAME.pelx before\n"
        "NAME.exe; a file being replaced is written to a temporary name and renamed\n"
        "into place; a file already right is not touched, so a second run changes\n"
        "nothing, and a run stopped part way is finished by the next. No other file\n"
        "in .bin is touched, and a NAME.exe that is no shim (not an image pelx\n"
        "carries, and no NAME.pelx beside it that the shim accepts) is left as it is\n"
        "and reported as a conflict, unless --replace-foreign is given.\n"
        "docs/linking.md has the rules.\n"
        "\n"
        "Exit status: 0 every command linked or already right; 1 a command refused,\n"
        "skipped or in conflict; 2 bad usage, DIR unreadable or a failed write.\n"
        "\n" +
        std::string(json_help));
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
    link->add_flag("--replace-foreign", options->replace_foreign,
                   "replace a NAME.exe that is no shim too, instead of leaving it as a conflict")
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
