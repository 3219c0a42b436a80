/*
 * Turns a package's own data into decisions about linking its commands, working on text already
 * read. read_package_bins parses package.json into entries, usable_command_name and
 * normalised_bin_path judge a command's name and its path, and run_rule_of picks direct start,
 * node or the program of a #! line from the file name and the first bytes. They share no state and
 * do not call one another, so a caller has to put an entry's name and path through their checks
 * itself. Refusals carry a reason worded to be shown to the user.
 */
#include "lib/linking/link_rules.h"

#include <nlohmann/json.hpp>

#include "lib/text/text_helpers.h"
#include "lib/text/utf8.h"
#include "src/common/ascii_fold.h"

namespace {

using Json = nlohmann::json;

// The characters Windows allows in no file name; with the separators and the
// controls they are what keeps a name or a path part from being a plain file
// name there.
constexpr std::string_view windows_forbidden = ":*?\"<>|";

// The cast matters where char is signed: the bytes of non-ASCII UTF-8 would be negative and so
// count as below 0x20.
bool is_control(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Both kinds count on every platform, because the names and paths are meant for Windows.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The name a command is linked under: a key or package name "@scope/name"
// gives "name"; anything else is kept whole, and the name rules judge it.
std::string without_scope(const std::string& name) {
    size_t slash = name.find('/');
    // The scope must hold at least one character: "@/x" has its slash at 1 and is kept whole.
    // "@a/b/c" gives "b/c", which usable_command_name then refuses for its separator.
    if (name.size() > 1 && name[0] == '@' && slash != std::string::npos && slash > 1) {
        return name.substr(slash + 1);
    }
    return name;
}

// A file name as a #! line names its program: the part after the last
// separator.
std::string_view file_name_part(std::string_view path) {
    // A path that ends in a separator gives an empty name, which shebang_rule refuses.
    size_t last = path.find_last_of("/\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

RunRule unknown(std::string why) {
    RunRule rule;
    rule.why = std::move(why);
    return rule;
}

// The metadata keeps its defaults, so there is no interpreter and the target is started itself.
RunRule direct() {
    RunRule rule;
    rule.known = true;
    return rule;
}

// Needs text that begins with "#!", since two characters are cut off without a test. The line is
// split into words, env's own words are skipped, and what remains becomes the interpreter text,
// with the program reduced to its file name.
RunRule shebang_rule(std::string_view text) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos && text.size() >= first_line_limit) {
        return unknown("its #! line is longer than " + std::to_string(first_line_limit) + " bytes");
    }
    std::string_view line = text.substr(0, end);
    // A line that ends in CRLF keeps its carriage return after the cut at the newline; left in
    // place, it would be refused below as a control character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line.remove_prefix(2);

    std::vector<std::string_view> words;
    for (size_t index = 0; index < line.size();) {
        char c = line[index];
        if (c == ' ' || c == '\t') {
            ++index;
            continue;
        }
        if (is_control(c)) return unknown("its #! line holds a control character");
        size_t start = index;
        // The word also ends at a control character, which is not consumed, so the next round of
        // the outer loop meets it and refuses the line.
        while (index < line.size() && line[index] != ' ' && line[index] != '\t' &&
               !is_control(line[index])) {
            ++index;
        }
        words.push_back(line.substr(start, index - start));
    }
    std::u16string units;
    // The whole line is checked before it is taken apart; the units themselves are not used. This
    // is why the conversion of the interpreter further down needs no test of its result.
    if (!utf16_of_utf8(std::string(line), &units)) {
        return unknown("its #! line is not UTF-8");
    }
    if (words.empty()) return unknown("its #! line names no program");

    RunRule rule;
    size_t program = 0;
    // For "#!/usr/bin/env -S FOO=1 node --flag" the loop passes over -S, warns about FOO=1 and
    // stops at index 3, which gives the interpreter "node --flag".
    if (file_name_part(words[0]) == "env") {
        // env's own words go: -S, which only splits the rest into words
        // (already done here), and NAME=value, which a command line cannot
        // carry.
        for (program = 1; program < words.size(); ++program) {
            std::string_view word = words[program];
            size_t equals = word.find('=');
            if (word == "-S") continue;
            // A word holds at least one character, because the split above starts a word on a
            // character it takes, so word[0] exists.
            if (word[0] == '-') {
                return unknown("its #! line gives env the option " + in_quotes(word) +
                               ", which a shim cannot apply");
            }
            // The first word with neither a leading dash nor an equals sign is the program; later
            // words are its arguments and are kept even if they look like assignments.
            if (equals == std::string_view::npos) break;
            if (equals == 0) return unknown("its #! line gives env " + in_quotes(word));
            rule.warnings.push_back("the assignment " + in_quotes(word) +
                                    " of its #! line cannot be kept; the target runs without it");
        }
        if (program == words.size()) return unknown("its #! line runs env with no program");
    }
    // The directory is dropped, so "/usr/bin/node" becomes "node": a path from a #! line seldom
    // exists on Windows.
    std::string_view name = file_name_part(words[program]);
    if (name.empty()) return unknown("its #! line names no program");
    std::string interpreter(name);
    for (size_t index = program + 1; index < words.size(); ++index) {
        interpreter += " ";
        interpreter += words[index];
    }
    rule.known = true;
    rule.metadata.has_interpreter = true;
    // Words of a line of UTF-8, split at ASCII spaces and tabs, are UTF-8.
    utf16_of_utf8(interpreter, &rule.metadata.interpreter);
    // The comparison is exact and with case: "nodejs" becomes the interpreter but does not set the
    // flag.
    rule.metadata.interpreter_is_node = name == "node";
    rule.metadata.interpreter_is_runtime = name == "pel";
    return rule;
}

}  // namespace

// *bins is written at the very end, so a caller's value is unchanged when this gives false. A
// problem with one command marks its entry unlinkable instead of failing the whole package.
bool read_package_bins(std::string_view json, PackageBins* bins, std::string* why) {
    Json package;
    try {
        package = Json::parse(json.begin(), json.end());
    } catch (const Json::exception& error) {
        // A syntax error, or a number too large for a double (out_of_range).
        // The library's message after its "[json.exception...] " tag.
        std::string message = error.what();
        // If the tag is not found, the message is passed on whole.
        size_t tag_end = message.find("] ");
        *why = "package.json is not valid JSON: " +
               (tag_end == std::string::npos ? message : message.substr(tag_end + 2));
        return false;
    }
    if (!package.is_object()) {
        *why = "package.json does not hold an object";
        return false;
    }
    PackageBins out;
    auto bin = package.find("bin");
    // A null bin counts as absent and lets directories.bin speak; an empty object does not, and
    // gives a package without commands.
    if (bin != package.end() && !bin->is_null()) {
        if (bin->is_string()) {
            auto name = package.find("name");
            BinEntry entry;
            entry.path = bin->get<std::string>();
            if (name == package.end() || !name->is_string()) {
                entry.linkable = false;
                entry.why = "its bin is one path, and it has no name to call the command";
            } else {
                entry.name = without_scope(name->get<std::string>());
            }
            out.entries.push_back(std::move(entry));
        } else if (bin->is_object()) {
            // The library's default object keeps its keys sorted, so the order is that of the full
            // keys, scope included, not that of the file. The keys "@a/x" and "x" both give the
            // name "x", and both entries are kept.
            for (const auto& [key, value] : bin->items()) {
                BinEntry entry;
                entry.name = without_scope(key);
                if (value.is_string()) {
                    entry.path = value.get<std::string>();
                } else {
                    entry.linkable = false;
                    entry.why = "its bin path is not a string";
                }
                out.entries.push_back(std::move(entry));
            }
        } else {
            *why = "its bin is neither a path nor an object of paths";
            return false;
        }
    } else {
        auto directories = package.find("directories");
        // A directories value that is not an object is passed over without an error; the type is
        // judged for its bin alone.
        if (directories != package.end() && directories->is_object()) {
            auto directory = directories->find("bin");
            if (directory != directories->end() && !directory->is_null()) {
                if (!directory->is_string()) {
                    *why = "its directories.bin is not a path";
                    return false;
                }
                out.bin_directory = directory->get<std::string>();
                if (out.bin_directory.empty()) {
                    *why = "its directories.bin is empty";
                    return false;
                }
            }
        }
    }
    *bins = std::move(out);
    return true;
}

bool usable_command_name(std::string_view name, std::string* why) {
    // The file's name is the command's with ".pelx", or a temporary name
    // while it is written; most file systems take 255 units.
    constexpr size_t longest_name = 250;
    // Returns false in each case, so a test can set the reason and leave in one statement.
    auto refuse = [why](std::string reason) {
        *why = std::move(reason);
        return false;
    };
    // Has to come first: back() below needs a character.
    if (name.empty()) return refuse("the name is empty");
    if (name == "." || name == "..") return refuse(in_quotes(name) + " names a directory");
    for (char c : name) {
        if (is_separator(c)) return refuse("the name holds a path separator");
        if (is_control(c)) return refuse("the name holds a control character");
        if (windows_forbidden.find(c) != std::string_view::npos) {
            return refuse("Windows does not allow " + in_quotes(std::string_view(&c, 1)) +
                          " in a file name");
        }
    }
    if (name.back() == '.' || name.back() == ' ') {
        return refuse("Windows drops a trailing dot or space from a file name");
    }
    // The count is in bytes of UTF-8, which are at least as many as the UTF-16 units of the same
    // name, so the limit holds in units too; 250 and the 5 of ".pelx" make 255.
    if (name.size() > longest_name) {
        return refuse("the name is longer than " + std::to_string(longest_name) + " bytes");
    }
    // Windows opens the device for these names, with any extension.
    static constexpr std::string_view devices[] = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // The cut is at the first dot, so "nul.tar.gz" is compared as "nul" and refused, while
    // "console" matches no device.
    std::string_view base = name.substr(0, name.find('.'));
    for (std::string_view device : devices) {
        if (equals_ignoring_case(base, device)) {
            return refuse(std::string(device) + " is a reserved device name on Windows");
        }
    }
    return true;
}

// Works on the text alone and looks up nothing on disk. Absolute forms are refused first, then
// forbidden characters, and then the parts are resolved on a stack; *relative is written on
// success alone.
bool normalised_bin_path(std::string_view bin_path, std::string* relative, std::string* why) {
    if (bin_path.empty()) {
        *why = "the bin path is empty";
        return false;
    }
    if (is_separator(bin_path[0])) {
        *why = is_separator(bin_path.size() > 1 ? bin_path[1] : ' ') ? "the bin path is a UNC path"
                                                                     : "the bin path is absolute";
        return false;
    }
    // Catches "C:\x" and also "C:x", which is relative to the drive's current directory. The colon
    // would be refused below anyway; this test gives the clearer reason.
    if (bin_path.size() > 1 && bin_path[1] == ':' && ascii_lower(bin_path[0]) >= 'a' &&
        ascii_lower(bin_path[0]) <= 'z') {
        *why = "the bin path names a drive";
        return false;
    }
    for (char c : bin_path) {
        if (is_control(c)) {
            *why = "the bin path holds a control character";
            return false;
        }
        // A colon names a drive or a stream on Windows, and a double quote
        // would end the quoted target in the child's command line.
        if (windows_forbidden.find(c) != std::string_view::npos) {
            *why = "the bin path holds " + in_quotes(std::string_view(&c, 1)) +
                   ", which Windows does not allow in a path";
            return false;
        }
    }
    std::vector<std::string_view> parts;
    // The index moves one past the separator, or to size + 1 after the last part, which ends the
    // loop. "./lib//a/../b.js" pushes lib and a, drops a at "..", and pushes b.js, giving
    // "lib/b.js".
    for (size_t index = 0; index <= bin_path.size();) {
        size_t end = index;
        while (end < bin_path.size() && !is_separator(bin_path[end])) ++end;
        std::string_view part = bin_path.substr(index, end - index);
        index = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Refused at the moment the path climbs above its start, even if later parts would
            // lead back, as in "../pkg/cli.js".
            if (parts.empty()) {
                *why = "the bin path leaves the package directory";
                return false;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Reached by paths such as "." or "lib/..", whose parts cancel out.
    if (parts.empty()) {
        *why = "the bin path names the package directory itself";
        return false;
    }
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    *relative = std::move(out);
    return true;
}

// A kind given twice would have its endings listed twice.
std::vector<std::string> endings_of(std::initializer_list<TargetKind> kinds) {
    std::vector<std::string> endings;
    for (TargetKind kind : kinds) {
        for (const TargetEnding& ending : target_endings) {
            if (ending.kind == kind) endings.emplace_back(ending.ending);
        }
    }
    return endings;
}

// The first bytes "MZ" and the endings of programs and batch files decide before a #! line, and a
// #! line decides before a script ending. So "cli.js" that starts with "#!/usr/bin/env python"
// runs with python, not node.
RunRule run_rule_of(std::string_view file_name, std::string_view head) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    const TargetEnding* named = nullptr;
    // The loop need not stop at a match, since no listed ending is the end of another: "a.cjs"
    // does not end in ".js", because the dot is compared too.
    for (const TargetEnding& ending : target_endings) {
        if (ends_with_ignoring_case(file_name, ending.ending)) named = &ending;
    }
    // A program and a batch file run as they are, whatever their first line.
    if (head.substr(0, windows_program_start.size()) == windows_program_start ||
        (named != nullptr && named->kind != TargetKind::node_script)) {
        return direct();
    }
    std::string_view text = head;
    // A byte order mark would otherwise hide the "#!" behind it. substr cuts at the end of the
    // text, so a head shorter than the mark compares unequal.
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) {
        text.remove_prefix(byte_order_mark.size());
    }
    if (text.substr(0, 2) == "#!") return shebang_rule(text);
    if (named != nullptr) {
        RunRule rule = direct();
        // The target stays empty for the caller to fill in; the interpreter and its flag are those
        // of a node script.
        rule.metadata = node_script_metadata(u"");
        return rule;
    }
    // The message leaves out the endings of Windows programs, which its words "is no Windows
    // program" already cover.
    return unknown(
        "cannot tell how to run it: it has no #! line, is no Windows program and its name does "
        "not end in " +
        listed(endings_of({TargetKind::node_script, TargetKind::batch_file}), " or "));
}
