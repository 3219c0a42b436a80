/*
 * Turns the words of the command line into one run of a pelx command and gives its exit status.
 * run_pelx builds a CLI11 parser, has each command of PELX_COMMANDS add itself along with `help`,
 * and parses; the callback of the chosen command runs inside that parse and leaves its result in
 * the shared CommandRun. Help and version requests reach run_pelx as exceptions and end with
 * exit_done, while bad usage is worded on `err` and ends with exit_usage. The functions outside
 * the namespace are helpers for declaring options and their help.
 */
#include "pelx_cli.h"

#include <algorithm>
#include <memory>

#include "build_constants.h"
#include "commands.h"
#include "lib/text/utf8.h"
#include "terminal_lines.h"

namespace {

constexpr const char* overview =
    "Writes, shows and explains the bin metadata files (.pelx) that sit beside\n"
    "pel's bin shims, with the shim's own decoding and command-line code, and\n"
    "links the shims for every command of a node_modules tree.";

// The PELX_ and PEL_ constants must be string literals, since they are joined to the text around
// them at compile time.
constexpr const char* version =
    "pelx " PELX_VERSION
    "\n"
    "reports name the install host " PEL_INSTALL_HOST " and the issues address " PEL_ISSUES_URL;

#define PELX_COMMAND_NAME(name) #name,
// PELX_COMMANDS is expanded here to the quoted names and again in run_pelx to calls of
// add_NAME_command. A name added to that list therefore needs a function of that name, and shows
// up in the help and error texts without further work.
constexpr const char* command_names[] = {PELX_COMMANDS(PELX_COMMAND_NAME)};
#undef PELX_COMMAND_NAME

constexpr const char* more_help =
    "Run 'pelx help COMMAND' or 'pelx COMMAND --help' for the options of a command.";

// `command` is the full spelling, such as "pelx link", so that the second line can be typed as it
// stands: "Run 'pelx link --help' for usage."
int usage_error(const std::string& command, const std::string& problem, std::ostream& err) {
    print_line(err, command + ": " + problem);
    print_line(err, "Run '" + command + " --help' for usage.");
    return exit_usage;
}

// CLI11's words, save where they name the program's own terms rather than
// the user's: a flag given a value is named as it is typed.
std::string problem_of(const CLI::ParseError& error) {
    std::string problem = error.what();
    const std::string flag_with_value = " was given a disallowed flag override";
    // Only a message that ends in CLI11's phrase, with something before it, is reworded: "json was
    // given a disallowed flag override" becomes "--json is a flag and takes no value". Should
    // CLI11 word it otherwise, its own message passes through unchanged.
    if (problem.size() > flag_with_value.size() &&
        problem.compare(problem.size() - flag_with_value.size(), flag_with_value.size(),
                        flag_with_value) == 0) {
        return "--" + problem.substr(0, problem.size() - flag_with_value.size()) +
               " is a flag and takes no value";
    }
    return problem;
}

std::string list_of_commands() {
    std::string names;
    for (const char* name : command_names) names += std::string(names.empty() ? "" : ", ") + name;
    return names;
}

// pelx help [COMMAND]: the help of one command, or of pelx.
void add_help_command(CLI::App& pelx, CommandRun& run) {
    // The option writes into this string during the parse, after this function has returned; the
    // callback's copy of the pointer keeps it alive until then.
    auto topic = std::make_shared<std::string>();
    CLI::App* help = pelx.add_subcommand("help", "print the help of COMMAND, or this help");
    std::string names = list_of_commands();
    help->add_option("COMMAND", *topic, "one of " + names)
        ->check(CLI::Validator(
            [names](std::string& name) {
                // CLI11 takes an empty string from a validator as acceptance and any other text as
                // the error to report.
                for (const char* known : command_names) {
                    if (name == known) return std::string();
                }
                return "unknown command '" + name + "'; the commands are " + names;
            },
            ""));
    // By the time this runs the validator has let only a known name through, so get_subcommand
    // finds it. `pelx` and `run` are held by reference and must outlive the parse, as the locals
    // of run_pelx do.
    help->callback([&pelx, &run, topic] {
        // pelx's own help, not that of the command chosen, which is this one.
        run.out << (topic->empty()
                        ? pelx.get_formatter()->make_help(&pelx, "pelx", CLI::AppFormatMode::Normal)
                        : pelx.get_subcommand(*topic)->help("pelx"));
        run.status = exit_done;
    });
}

}  // namespace

CLI::Option* add_text_option(CLI::App& command, const std::string& name, std::u16string* text,
                             const std::string& help, size_t max_units) {
    return command.add_option_function<std::string>(
        name,
        [name, text, max_units](const std::string& value) {
            // A ValidationError is a ParseError, so a throw here ends in run_pelx as a usage error
            // of the command being parsed.
            if (!utf16_of_utf8(value, text)) throw CLI::ValidationError(name, "is not valid UTF-8");
            // The limit counts UTF-16 units, not characters: one outside the basic plane takes
            // two. A text of exactly max_units is accepted.
            if (text->size() > max_units) {
                throw CLI::ValidationError(
                    name, "holds at most " + std::to_string(max_units) + " UTF-16 units");
            }
        },
        help);
}

std::string exit_status_help(bool for_link) {
    // PELX_EXIT_STATUSES gives one line per status, with its number and one of two meanings:
    // `link` has its own wording, chosen by for_link.
    std::string text = "Exit status:";
#define PELX_EXIT_LINE(name, number, meaning, link_meaning) \
    text += "\n  " #number "  " + std::string(for_link ? link_meaning : meaning);
    PELX_EXIT_STATUSES(PELX_EXIT_LINE)
#undef PELX_EXIT_LINE
    return text;
}

CLI::Validator refuse_empty(const std::string& advice) {
    // An empty result accepts the value; otherwise `advice` ends the message and should tell the
    // user what to do instead.
    return CLI::Validator(
        [advice](std::string& value) { return value.empty() ? "is empty; " + advice : ""; }, "");
}

int run_pelx(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    CLI::App pelx(overview, "pelx");
    pelx.footer(std::string(more_help) + "\n\n" + exit_status_help(false));
    pelx.require_subcommand(1);
    pelx.get_formatter()->column_width(24);
    pelx.set_version_flag("--version", version, "print pelx's version and build constants");
    CommandRun run{out, err};
#define PELX_ADD_COMMAND(name) add_##name##_command(pelx, run);
    PELX_COMMANDS(PELX_ADD_COMMAND)
#undef PELX_ADD_COMMAND
    add_help_command(pelx, run);

    // Without words the help is the answer to a mistake, so it goes to `err` with exit_usage,
    // unlike --help. The handlers below also rely on words[0] being there.
    if (words.empty()) {
        err << pelx.help();
        return exit_usage;
    }
    // CLI11 takes a vector of arguments from its back, so {"link", "--json"} must be handed over
    // as {"--json", "link"}.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        pelx.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << pelx.help();
        return exit_done;
    } catch (const CLI::CallForVersion&) {
        out << version << "\n";
        return exit_done;
    } catch (const CLI::ParseError& error) {
        std::vector<CLI::App*> chosen = pelx.get_subcommands();
        // No command was recognised, so the first word is at fault: "lnk" is called an unknown
        // command, while a word starting with '-' is called an option that came too early.
        if (chosen.empty()) {
            if (!words[0].empty() && words[0][0] != '-') {
                return usage_error("pelx", "unknown command '" + words[0] + "'", err);
            }
            return usage_error("pelx",
                               "unknown option '" + words[0] +
                                   "'; a command comes first: " + list_of_commands() + " or help",
                               err);
        }
        return usage_error("pelx " + chosen.front()->get_name(), problem_of(error), err);
    }
    return run.status;
}
