#include "pelx_cli.h"

#include <algorithm>

#include "commands.h"
#include "utf8/utf8.h"

namespace {

constexpr const char* overview =
    "Writes, shows and explains the bin metadata files (.pelx) that sit beside\n"
    "pel's bin shims, with the shim's own decoding and command-line code, and\n"
    "links the shims for every command of a node_modules tree.";

constexpr const char* exit_statuses =
    "Run 'pelx COMMAND --help' for the options of a command.\n"
    "\n"
    "Exit status: 0 done; 1 the shim would refuse the file, or link refused,\n"
    "skipped or found in conflict a command; 2 bad usage, or a file or directory\n"
    "that cannot be read or written.";

int usage_error(const std::string& command, const std::string& problem, std::ostream& err) {
    err << command << ": " << problem << "\nRun '" << command << " --help' for usage.\n";
    return exit_usage;
}

}  // namespace

CLI::Option* add_text_option(CLI::App& command, const std::string& name, std::u16string* text,
                             const std::string& help, size_t max_units) {
    return command.add_option_function<std::string>(
        name,
        [name, text, max_units](const std::string& value) {
            if (!utf16_of_utf8(value, text)) throw CLI::ValidationError(name, "is not valid UTF-8");
            if (text->size() > max_units) {
                throw CLI::ValidationError(
                    name, "holds at most " + std::to_string(max_units) + " UTF-16 units");
            }
        },
        help);
}

int run_pelx(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    CLI::App pelx(overview, "pelx");
    pelx.footer(exit_statuses);
    pelx.require_subcommand(1);
    pelx.get_formatter()->column_width(24);
    CommandRun run{out, err};
#define PELX_ADD_COMMAND(name) add_##name##_command(pelx, run);
    PELX_COMMANDS(PELX_ADD_COMMAND)
#undef PELX_ADD_COMMAND

    if (words.empty()) {
        err << pelx.help();
        return exit_usage;
    }
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        pelx.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << pelx.help();
        return exit_done;
    } catch (const CLI::ParseError& error) {
        std::vector<CLI::App*> chosen = pelx.get_subcommands();
        if (chosen.empty()) {
            if (!words[0].empty() && words[0][0] != '-') {
                return usage_error("pelx", "unknown command '" + words[0] + "'", err);
            }
            return usage_error("pelx", error.what(), err);
        }
        return usage_error("pelx " + chosen.front()->get_name(), error.what(), err);
    }
    return run.status;
}
