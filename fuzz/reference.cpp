/*
 * Predicts, step by step, what one run of the shim has to do, so that a fuzz target can compare
 * the real run with it. An image path gives the metadata path and the node_modules directory, and
 * a command line gives its argument tail. decode() splits the metadata into target and
 * interpreter, and command_line() joins those with the directory and the tail. A step that fails
 * yields a FailureCode, which report() turns into the bytes for standard error. The functions
 * share constants but no changing state, so each can be called by itself.
 */
#include "reference.h"

#include "build_constants.h"
#include "src/report/failure_report.h"

namespace reference {

namespace {

// The texts of the reports, written out here once more; each is held to the
// shim's own below, so that a change to either breaks the build.
constexpr char report_prefix[] = "error: ";
constexpr char report_separator[] = "\n\n";
constexpr char interpreter_opening[] = "interpreter executable \"";
constexpr char interpreter_closing[] = "\" not found in %PATH%\n\n";

// The advice of every report except runtime_not_installed and unsafe_cmd_argument. Like the other
// two advice texts it ends with two line feeds, which plain_report_text() requires.
constexpr char repair_advice[] =
    "Pel failed to remap this bin to its proper location within node_modules.\n"
    "This is an indication of a corrupted node_modules directory.\n\n"
    "Please run 'pel install --force' in the project root and try\n"
    "it again. If this message persists, please open an issue:\n" PEL_ISSUES_URL "\n\n";

constexpr char install_advice[] =
    "Please run the following command, or double check %PATH% is right.\n\n"
    "    powershell -c \"irm " PEL_INSTALL_HOST "/install.ps1|iex\"\n\n";

constexpr char cmd_advice[] =
    "cmd.exe runs the file and would read the character as a command or a variable.\n\n";

// There is no default case: a code without a case reaches std::abort, which cannot be evaluated at
// compile time, so the static_assert over all codes fails to build. interpreter_not_found has no
// single text, and report() must handle it before it appends a message.
constexpr const char* message(FailureCode code) {
    switch (code) {
    case FailureCode::node_modules_dir_not_found:
        return "could not find node_modules path";
    case FailureCode::metadata_open_failed:
        return "could not open bin metadata file";
    case FailureCode::metadata_read_failed:
        return "could not read bin metadata";
    case FailureCode::metadata_not_found:
        return "could not find bin metadata file";
    case FailureCode::create_process_failed:
        return "could not create process";
    case FailureCode::metadata_invalid:
        return "bin metadata is corrupt (validate)";
    case FailureCode::metadata_out_of_bounds:
        return "bin metadata is corrupt (bounds)";
    case FailureCode::executable_not_found:
        return "bin executable does not exist on disk";
    case FailureCode::interpreter_not_found:
        return nullptr;
    case FailureCode::runtime_not_installed:
        return "pel is not installed in %PATH%";
    case FailureCode::elevation_required:
        return "process requires elevation";
    case FailureCode::unsafe_cmd_argument:
        return "cannot pass an argument containing % & | < > ^ to a .cmd or .bat file";
    }
    std::abort();
}

// True when `text` (nullptr: no text) is the shim's text `real`, byte for byte.
constexpr bool is_the_shims(const char* text, ReportText real) {
    // Counted by hand so that it works in a constant expression. nullptr counts as length 0 and so
    // matches only an empty ReportText.
    size_t length = 0;
    while (text != nullptr && text[length] != '\0') ++length;
    // Equal lengths are settled first, which keeps the index below inside both texts.
    if (length != real.count) return false;
    for (size_t at = 0; at < length; ++at) {
        if (text[at] != bytes_of(real)[at]) return false;
    }
    return true;
}

constexpr bool every_message_is_the_shims() {
    for (int kind = 0; kind < failure_code_count; ++kind) {
        auto code = static_cast<FailureCode>(kind);
        if (!is_the_shims(message(code), message_of(code))) return false;
    }
    return true;
}

static_assert(every_message_is_the_shims(), "a message differs from the shim's");
// The leading `::` picks the shim's constant. Without it the name would find the one in this
// namespace and compare it with itself.
static_assert(is_the_shims(report_prefix, ::report_prefix));
static_assert(is_the_shims(report_separator, ::report_separator));
static_assert(is_the_shims(interpreter_opening, ::interpreter_opening));
static_assert(is_the_shims(interpreter_closing, ::interpreter_closing));
static_assert(is_the_shims(repair_advice, ::repair_advice));
static_assert(is_the_shims(install_advice, ::install_advice));
static_assert(is_the_shims(cmd_advice, ::cmd_advice));

constexpr size_t shown_name_units = 512;
static_assert(shown_name_units == ::shown_name_units);

size_t shown_units(const std::u16string& name) {
    return name.size() < shown_name_units ? name.size() : shown_name_units;
}

bool starts_with(const std::u16string& text, const std::u16string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Folds ASCII letters only, `C` (0x43) to `c` (0x63); any other unit is returned as it is.
char16_t folded(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit;
}

// The endings include the closing quote because the target text carries it: `x.CMD"` matches,
// `x.cmd` without a quote does not.
bool is_batch_target(const std::u16string& target) {
    for (const std::u16string& ending : {std::u16string(u".cmd\""), std::u16string(u".bat\"")}) {
        // Keeps target.size() - ending.size() below from wrapping around for a short target.
        if (target.size() < ending.size()) continue;
        bool same = true;
        for (size_t i = 0; i < ending.size(); ++i) {
            same = same && folded(target[target.size() - ending.size() + i]) == ending[i];
        }
        if (same) return true;
    }
    return false;
}

// Quoting makes no difference: a listed character counts even inside a quoted argument. Line
// breaks are refused too, `!` is not.
bool has_cmd_metacharacter(const std::u16string& tail) {
    return tail.find_first_of(u"\n\r%&<>^|") != std::u16string::npos;
}

// The low half comes first: units 2, 0 give 2, and units 0, 1 give 65,536. The 64-bit result lets
// decode() add two such lengths without overflow.
uint64_t u32_at(const char16_t* units, size_t index) {
    return static_cast<uint64_t>(units[index]) | static_cast<uint64_t>(units[index + 1]) << 16;
}

}  // namespace

std::string report(FailureCode code, const std::u16string& name) {
    std::string text = report_prefix;
    if (code == FailureCode::interpreter_not_found) {
        text += interpreter_opening;
        for (size_t i = 0; i < shown_units(name); ++i) {
            // Masking comes before the escape test, because 0x9B turns into the escape character
            // only once its high bit is gone.
            char shown = static_cast<char>(name[i] & 0x7F);
            text += shown == '\x1b' ? '?' : shown;
        }
        return text + interpreter_closing + repair_advice;
    }
    text += message(code);
    text += report_separator;
    if (code == FailureCode::runtime_not_installed) return text + install_advice;
    if (code == FailureCode::unsafe_cmd_argument) return text + cmd_advice;
    return text + repair_advice;
}

size_t report_writes(FailureCode code, const std::u16string& name) {
    // Four pieces either way: prefix, opening, closing and advice, or prefix, message, separator
    // and advice. The name `node` makes it 4 + 4 = 8.
    return code == FailureCode::interpreter_not_found ? 4 + shown_units(name) : 4;
}

std::optional<std::u16string> metadata_path(const std::u16string& image_path) {
    if (image_path.size() < 3) return std::nullopt;
    // The last three units are cut off whatever they are, so `tool.exe` leads to `tool.pelx`.
    std::u16string kept = image_path.substr(0, image_path.size() - 3);
    std::u16string path;
    // A path that already names the object space (\??\), or a Win32 device or
    // verbatim path (\\.\ and \\?\), keeps what follows its prefix, as long
    // as a unit is left besides the prefix and the three replaced units; any
    // other path that starts with two backslashes is a UNC path,
    // \\server\share\..., again with a unit left besides the two backslashes.
    if (image_path.size() >= 8 && (starts_with(kept, u"\\??\\") || starts_with(kept, u"\\\\?\\") ||
                                   starts_with(kept, u"\\\\.\\"))) {
        path = u"\\??\\" + kept.substr(4) + u"pelx";
    } else if (image_path.size() >= 6 && starts_with(kept, u"\\\\")) {
        path = u"\\??\\UNC\\" + kept.substr(2) + u"pelx";
    } else {
        path = u"\\??\\" + kept + u"pelx";
    }
    // The path's byte length must fit the 16 bits of a UNICODE_STRING.
    if (path.size() * 2 > 0xFFFF || path.size() > metadata_buffer_units) return std::nullopt;
    return path;
}

size_t tail_start(const std::u16string& line) {
    bool quoted = false;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == u'"') {
            // Inside a quoted stretch a doubled quote closes it; anywhere else
            // a quote toggles.
            bool doubled = quoted && i + 1 < line.size() && line[i + 1] == u'"';
            quoted = doubled ? false : !quoted;
            i += doubled ? 2 : 1;
            continue;
        }
        // Of several spaces only the last has a non-space after it, so `tool  a` gives 5. The tail
        // keeps that space, which separates it from the target's closing quote later on.
        if (!quoted && line[i] == u' ' && i + 1 < line.size() && line[i + 1] != u' ') return i;
        ++i;
    }
    return line.size();
}

std::optional<size_t> node_modules_dir_length(const std::u16string& image_path) {
    size_t own = image_path.rfind(u'\\');
    // With the backslash at index 0, own - 1 would wrap around to npos and the next search would
    // find the same backslash again.
    if (own == std::u16string::npos || own == 0) return std::nullopt;
    size_t parent = image_path.rfind(u'\\', own - 1);
    if (parent == std::u16string::npos) return std::nullopt;
    // For `C:\p\node_modules\.bin\tool.exe` own is 22 and parent 17, so the length is 18:
    // `C:\p\node_modules\`. The directory names themselves are not checked.
    return parent + 1;
}

Decoded decode(const char16_t* units, size_t count) {
    Decoded decoded{false, FailureCode::metadata_invalid, 0, 0, 0, 0};
    if (count == 0) return decoded;
    decoded.flags = units[count - 1];
    // The upper twelve bits are the magic, the lower four the flags. A mismatch is
    // metadata_invalid; every rejection further down is metadata_out_of_bounds.
    if (decoded.flags >> 4 != 0xAB3) return decoded;
    decoded.failure = FailureCode::metadata_out_of_bounds;
    if (!(decoded.flags & 0x4)) {
        // target text, separator, flags
        if (count < 2) return decoded;
        decoded.accepted = true;
        // The closing quote is counted as part of the target here, as in the layout with an
        // interpreter.
        decoded.target_units = count - 2;
        return decoded;
    }
    // target path (T bytes), quote, separator, interpreter text (A bytes, at
    // least one unit), T, A, flags: S = T + A + 14 bytes, with T even.
    if (count < 8) return decoded;
    // Counted from the end: the flags are the last unit, the interpreter's length the two before
    // it, the target's length the two before those.
    uint64_t target_bytes = u32_at(units, count - 5);
    uint64_t interpreter_bytes = u32_at(units, count - 3);
    if (target_bytes % 2 != 0 || interpreter_bytes < 2 ||
        target_bytes + interpreter_bytes + 14 != 2 * static_cast<uint64_t>(count)) {
        return decoded;
    }
    decoded.accepted = true;
    // The stored length leaves out the quote, so one unit is added. With T = 22 and A = 10 the
    // file has 46 bytes or 23 units: the target takes 12 and the interpreter starts at unit 13
    // with 5. Whether the quote is really there is checked in command_line().
    decoded.target_units = target_bytes / 2 + 1;
    decoded.interpreter_start = target_bytes / 2 + 2;
    decoded.interpreter_units = interpreter_bytes / 2;
    return decoded;
}

Assembled command_line(const std::u16string& interpreter, const std::u16string& target,
                       const std::u16string& node_modules_dir, const std::u16string& tail,
                       uint16_t flags) {
    // `failure` is set ahead of each check, so the order of the checks decides which failure a
    // line with several problems gets: length, then closing quote, then cmd characters.
    Assembled assembled{false, FailureCode::metadata_out_of_bounds, {}};
    // Only the opening quote is added here, the closing one being part of `target`. Flag 0x8
    // leaves out the directory, so the target must then be a complete path.
    assembled.line = interpreter + u'"' + (flags & 0x8 ? u"" : node_modules_dir) + target + tail;
    assembled.line.push_back(u'\0');
    if (assembled.line.size() > command_line_units) return assembled;
    assembled.failure = FailureCode::metadata_invalid;
    if ((flags & 0x4) && (target.empty() || target.back() != u'"')) return assembled;
    // cmd.exe parses the arguments of any .cmd or .bat target, whether or not
    // an interpreter is named.
    assembled.failure = FailureCode::unsafe_cmd_argument;
    // Needs the closing quote to recognise a batch target, which the check above enforces only
    // when an interpreter is named.
    if (is_batch_target(target) && has_cmd_metacharacter(tail)) return assembled;
    assembled.accepted = true;
    return assembled;
}

std::u16string interpreter_name(const std::u16string& line) {
    std::u16string before_nul = line.empty() ? line : line.substr(0, line.size() - 1);
    // The line `cmd /d /s /c "C:\...` gives `cmd`. Without a space find returns npos and the whole
    // line is kept.
    return before_nul.substr(0, before_nul.find(u' '));
}

bool plain_report_text(const std::string& text) {
    for (char byte : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the comparison
        // without the cast.
        if (static_cast<unsigned char>(byte) >= 0x80 || byte == '\x1b') return false;
    }
    // The size is tested first, as size() - 2 would wrap around for a shorter text.
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0;
}

}  // namespace reference
