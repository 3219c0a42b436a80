// pelx link [DIR] [--global [PREFIX]] [--recursive] [--dry-run] [--json] [--copy]
//           [--prune] [--verbose] [--keep-ps1] [--strict] [--replace-foreign]
//           [--arch MACHINE | --shim FILE]

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "commands.h"
#include "json_output.h"
#include "lib/engine/file_access.h"
#include "lib/engine/link_plan.h"
#include "lib/engine/link_run.h"
#include "lib/engine/shim_image.h"
#include "lib/linking/link_rules.h"
#include "lib/text/text_helpers.h"
#include "link_report.h"
#include "terminal_lines.h"

namespace {

// The image every shim is to hold: the one pelx carries for the machine, or
// the one given. Gives false, with `why` for standard error.
bool image_of(const LinkOptions& options, std::string* image, std::string* why) {
    std::string file;
    // `given` only views the bytes in `file`, so `file` has to outlive the call of
    // find_shim_image. With no --shim it stays without a value, which is not the same as a value
    // that views an empty file.
    std::optional<std::string_view> given;
    if (!options.shim.empty()) {
        std::string unread;
        // One byte past the limit is asked for, so that a file over the limit can be told from one
        // of exactly that size. The size is not compared here; the bytes go to find_shim_image as
        // they were read.
        if (!read_head(options.shim, given_shim_image_limit + 1, &file, &unread)) {
            *why = "the shim " + utf8_of_path(options.shim) + " " + unread;
            return false;
        }
        given = file;
    }
    std::string not_found;
    // `not_found` comes back as the end of a sentence, and each failing case puts its own subject
    // before it: the file the user named, or this pelx. A new case needs a subject that fits the
    // same wording.
    switch (find_shim_image(options.architecture, given, image, &not_found)) {
    case ImageFound::found:
        return true;
    case ImageFound::not_a_program:
        *why = "the shim " + utf8_of_path(options.shim) + " " + not_found;
        return false;
    case ImageFound::not_carried:
        *why = "this pelx " + not_found + "; give one with --shim FILE";
        return false;
    }
    // Reached only by a value that no case above names; it counts as a failure.
    return false;
}

// The run's verdict as pelx's exit status: a command not linked fails the
// run only with --strict, so that a hook never fails an install for it.
int exit_status_of(LinkVerdict verdict, bool strict) {
    switch (verdict) {
    case LinkVerdict::done:
        return exit_done;
    case LinkVerdict::not_linked:
        // The only verdict that --strict changes: the same run ends with exit_done without it and
        // with exit_rejected with it. A failed write ends with exit_usage either way.
        return strict ? exit_rejected : exit_done;
    case LinkVerdict::write_failed:
        return exit_usage;
    }
    // A verdict that no case names gets the status of a failed write, so it cannot pass for
    // success.
    return exit_usage;
}

// The folder of --global: the one given, or npm's global prefix, which npm
// hands to every program it runs. Gives false with `why`, which names the
// folder and where it came from when it is no directory: the packages'
// folder below it would be named instead, as if that alone were missing.
bool global_prefix_of(const std::string& given, std::filesystem::path* prefix, std::string* why) {
    // Empty means that --global came without a PREFIX. The caller asks for a prefix only when the
    // option was on the command line, so empty never means that --global is absent.
    if (!given.empty()) {
        *prefix = path_of_utf8(given);
    } else {
        std::optional<std::filesystem::path> npm_prefix =
            path_in_environment("npm_config_global_prefix");
        if (!npm_prefix) {
            *why =
                "--global without PREFIX takes npm's global prefix from npm_config_global_prefix, "
                "which is set only where npm runs pelx; give PREFIX (`npm prefix -g` prints it)";
            return false;
        }
        *prefix = *npm_prefix;
    }
    std::string ignored;  // whatever stands in the way, it is no directory to link into
    // Both sources meet here, so npm's folder is checked just as a given one is. `*prefix` is
    // already set when this fails; the caller must go by the result and not by the path.
    if (target_type(*prefix, &ignored) != std::filesystem::file_type::directory) {
        *why = (given.empty() ? "npm's global prefix " + utf8_of_path(*prefix) +
                                    " (from npm_config_global_prefix)"
                              : "the folder of global commands " + utf8_of_path(*prefix) +
                                    " (PREFIX, after --global)") +
               " is no directory";
        return false;
    }
    return true;
}

// Gives the exit status of the run's verdict, or exit_usage before the
// tree is read.
int run_link(LinkOptions& options, std::ostream& out, std::ostream& err) {
    // Taken before the image is read, so the reported seconds cover the image, the reading of the
    // tree and the linking, but not the printing of the report. A steady clock keeps the
    // difference from going negative when the system time is set back.
    auto started = std::chrono::steady_clock::now();
    std::string why;
    // The image comes before the tree: when it cannot be had, link_tree is not called at all. It
    // is stored in the request, which is why `options` is not const.
    if (!image_of(options, &options.request.image, &why)) {
        print_line(err, "pelx link: " + why);
        return exit_usage;
    }
    std::vector<BinPlan> plans;
    if (!link_tree(options.request, &plans, &why)) {
        print_line(err, "pelx link: " + why);
        return exit_usage;
    }

    OutcomeCounts counts = outcome_counts(plans);
    // The status is settled before anything is printed because print_link takes it as part of the
    // report; what is returned below is the same value.
    int status = exit_status_of(link_verdict(counts), options.strict);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    print_link(out, err, options, plans, counts, status, seconds);
    return status;
}

// `text` in lines of at most `width` characters, broken at spaces.
std::string filled(const std::string& text, size_t width) {
    // For "ab cd efg" and a width of 5: "ab" is taken, "cd" fits as 2 + 1 + 2 = 5, and "efg" does
    // not as 5 + 1 + 3 = 9, so the result is "ab cd", a line break, "efg". An empty text gives an
    // empty result.
    std::string lines;
    size_t line_start = 0;
    for (size_t start = 0; start < text.size();) {
        // After the last word `find` gives npos, which the minimum turns into the end of the text;
        // `start` then passes the end and the loop stops.
        size_t end = std::min(text.find(' ', start), text.size());
        if (start > 0) {
            // The 1 is the space before the word. Lengths are in bytes, so they equal characters
            // only for ASCII text. A word longer than `width` is not cut: it gets a line of its
            // own that is too long.
            bool fits = lines.size() - line_start + 1 + (end - start) <= width;
            lines += fits ? " " : "\n";
            // Set after the line break is appended, so the break does not count towards the new
            // line's length.
            if (!fits) line_start = lines.size();
        }
        lines.append(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

// How a target runs, from the rule's own list of endings.
std::string how_targets_run() {
    std::vector<std::string> program = endings_of({TargetKind::windows_program});
    // The opening bytes of a program are added as one more item of the list, so `listed` places
    // them after the endings with the same separator.
    program.push_back(in_quotes(windows_program_start) + " at its start");
    return "The target runs directly when it is a Windows program (" + listed(program, ", or ") +
           ") or a batch file (" + listed(endings_of({TargetKind::batch_file}), ", ") +
           "); through the program of its #! line (after env and its -S and NAME=value words); "
           "or through node for a " +
           listed(endings_of({TargetKind::node_script}), " or ") + " file without one.";
}

}  // namespace

void add_link_command(CLI::App& pelx, CommandRun& run) {
    // The parser keeps references to these values and the callback runs after this function has
    // returned, so they live on the heap, and the callback's copies of the pointers keep them
    // alive. Plain locals would be gone by the time of parsing.
    auto options = std::make_shared<LinkOptions>();
    auto directory = std::make_shared<std::string>("node_modules");
    auto shim = std::make_shared<std::string>();
    CLI::App* link = pelx.add_subcommand(
        "link", "put a shim and its bin metadata in DIR/.bin for every command of DIR's packages");
    constexpr size_t help_width = 76;
    // Only the running paragraphs go through `filled`. The parts with their own line breaks are
    // added as they stand, since `filled` breaks at spaces alone and would count a line break as
    // an ordinary character.
    link->footer(
        filled("Puts DIR/.bin/NAME.exe, the shim, and DIR/.bin/NAME.pelx, its bin metadata, "
               "for every command NAME that a package in the node_modules directory DIR "
               "gives in its package.json: `bin` as one path or as an object of paths, else "
               "every file of `directories.bin`. " +
                   how_targets_run() +
                   " Names that cannot be Windows file names, paths that leave the package and "
                   "targets that cannot be told how to run are refused with the reason; of two "
                   "packages giving one name (or names differing only by case) the first in "
                   "sorted order is linked. NAME.pelx is written before NAME.exe, and a shim "
                   "appears whole or not at all: a new NAME.exe is a hard link of the .bin's "
                   "image or written to a temporary name and renamed into place, as a file "
                   "being replaced is; a file already right is not touched, so a second run "
                   "changes nothing, and a run stopped part way is finished by the next. Where "
                   "NAME.exe is right, the NAME.ps1 that npm or pnpm wrote for the same target is "
                   "removed, as PowerShell would run it before NAME.exe (--keep-ps1 keeps it); "
                   "no other file in .bin is touched, and a NAME.exe that is no shim (not an "
                   "image pelx carries, and no NAME.pelx beside it that the shim accepts) is "
                   "left as it is and reported as a conflict, unless --replace-foreign is "
                   "given. docs/linking.md has the rules.",
               help_width) +
        "\n\n" +
        filled("With --global, the packages of PREFIX/node_modules (or of DIR, where given) "
               "get PREFIX/NAME.exe and PREFIX/NAME.pelx, beside the package manager's own "
               "NAME and NAME.cmd there (its NAME.ps1 goes as in .bin), with targets from the "
               "folder above PREFIX, so the two may move together. PREFIX defaults to npm's "
               "global prefix, from npm_config_global_prefix, which npm sets for what it runs; "
               "elsewhere give it (`npm prefix -g` prints it).",
               help_width) +
        "\n\n"
        "A command refused, skipped or in conflict is reported on standard error with\n"
        "its package and the reason, and the run still ends 0, so that a hook run\n"
        "after every install never fails the install; --strict makes it end 1.\n"
        "\n" +
        exit_status_help(true) + "\n\n" + lines_help + "\n\n" + json_help);
    auto global = std::make_shared<std::string>();
    // The option is kept as well as its text: a user may type the default "node_modules", and only
    // the count tells that from no DIR at all.
    CLI::Option* directory_option =
        link->add_option("DIR", *directory, "the node_modules directory (default: ./node_modules)");
    // The value is optional, so a word right after --global is taken as PREFIX. To give DIR alone,
    // put it first: `pelx link DIR --global`.
    CLI::Option* global_option =
        link->add_option("--global", *global,
                         "put the shims in PREFIX, a folder of global commands (default: npm's "
                         "global prefix), for the packages of PREFIX/node_modules or DIR")
            ->expected(0, 1)
            ->type_name("[PREFIX]");
    // Without disable_flag_override the parser would accept `--recursive=false`; with it that is
    // an error. The flags below follow the same rule.
    link->add_flag("--recursive", options->request.recursive,
                   "link every nested node_modules below a package into its own .bin too; "
                   "each directory is visited once")
        ->disable_flag_override();
    link->add_flag("--dry-run", options->request.dry_run, "write nothing; say what would be done")
        ->disable_flag_override();
    // `json`, `verbose` and `strict` lie in the options themselves and shape only the report and
    // the exit status. The flags stored in `request` are the ones link_tree gets to see.
    link->add_flag("--json", options->json, "print one JSON document with every outcome")
        ->disable_flag_override();
    link->add_flag("--copy", options->request.copy,
                   "a copy of the shim per command, not hard links to one")
        ->disable_flag_override();
    link->add_flag("--prune", options->request.prune,
                   "remove NAME.exe and NAME.pelx when the .pelx decodes and no package gives "
                   "NAME any more")
        ->disable_flag_override();
    link->add_flag("--replace-foreign", options->request.replace_foreign,
                   "replace a NAME.exe that is no shim too, instead of leaving it as a conflict")
        ->disable_flag_override();
    link->add_flag("--verbose", options->verbose, "a line for each command already right, too")
        ->disable_flag_override();
    link->add_flag("--keep-ps1", options->request.keep_ps1,
                   "keep every NAME.ps1, which PowerShell runs before NAME.exe")
        ->disable_flag_override();
    link->add_flag("--strict", options->strict,
                   "end with status 1 when a command is refused, skipped or in conflict")
        ->disable_flag_override();
    CLI::Option* shim_option =
        link->add_option("--shim", *shim, "the shim image to use instead of one pelx carries")
            ->type_name("FILE");
    // The accepted names are taken from shim_machines, so a machine added there is accepted here
    // too. The help calls its first entry the default, but nothing is assigned here: without
    // --arch, `architecture` keeps its initial value. Giving both --arch and --shim is a parse
    // error.
    link->add_option("--arch", options->architecture,
                     "the machine of the tree: which of the shim images pelx carries to place "
                     "(default: " +
                         std::string(shim_machines[0]) + ")")
        ->check(CLI::IsMember(
            std::vector<std::string>(std::begin(shim_machines), std::end(shim_machines))))
        ->excludes(shim_option);
    // `run` is captured by reference, so it must outlive the parsing. The callback returns
    // nothing; its outcome is left in `run.status`.
    link->callback([options, directory, shim, global, directory_option, global_option, &run] {
        LinkRequest& request = options->request;
        request.node_modules = path_of_utf8(*directory);
        if (global_option->count() > 0) {
            std::string why;
            bool known = global_prefix_of(*global, &request.global_prefix, &why);
            // npm's layout, unless DIR says where the packages lie (pnpm's, yarn's).
            if (known && directory_option->count() == 0) {
                // Has to come before global_target_base, which works from the final node_modules.
                // `--global /opt/tools` reads /opt/tools/node_modules, while `/opt/store --global
                // /opt/tools` keeps /opt/store.
                request.node_modules = request.global_prefix / "node_modules";
            }
            // When the prefix is not known the second test is not run, so `why` keeps the first
            // reason. For the prefix /opt/tools the base becomes "tools/node_modules/", counted
            // from /opt; a DIR of /srv/store is refused, as it does not lie below /opt.
            if (!known || !global_target_base(request.global_prefix, request.node_modules,
                                              &request.global_target_base, &why)) {
                print_line(run.err, "pelx link: " + why);
                run.status = exit_usage;
                return;
            }
        }
        // Left empty, the path tells image_of to use an image that pelx carries.
        if (!shim->empty()) options->shim = path_of_utf8(*shim);
        run.status = run_link(*options, run.out, run.err);
    });
}
