/*
 * Builds a JSON document of test cases for a small binary file format. vector_cases lists the
 * inputs: a file's bytes, an image path and a command line, the bytes coming either straight from
 * the writer or from a deliberate change to what it wrote. case_json then runs the shim's own
 * decoding and launch logic on each input and records the result. No expected result is kept by
 * hand here, so a change in the shim's behaviour shows up as a changed document and not as an
 * error. A case that breaks its own premise throws std::logic_error.
 */
#include "vectors.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "build_constants.h"
#include "lib/engine/metadata_check.h"
#include "lib/engine/shim_run.h"
#include "lib/scripted/scripted_process.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf16le.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "src/launch/run_sequence.h"
#include "src/report/failure.h"

namespace {

using Json = nlohmann::ordered_json;

// Every image lies on drive V:, so that a test can give the drive a
// directory of its own and place each case's image at its very path.
constexpr char16_t bin_directory[] = u"V:\\p\\node_modules\\.bin\\";

// Holds the inputs of a case alone; case_json works out the results. The bytes do not depend on
// the image path or the command line, so a case can be built by made or written and have those two
// replaced afterwards.
struct VectorCase {
    // Also the file name of the image that made builds, so two cases with one name would claim the
    // same image path.
    std::string name;
    std::string description;
    // What the project's writer made the bytes from; nothing where the bytes
    // are not what it writes.
    std::optional<MetadataSpec> written_from;
    // The whole file, even where it is longer than the shim reads; case_json does the cutting for
    // the rule it looks up.
    std::string bytes;
    std::u16string image_path;
    // Kept apart from image_path because the program name in it may be quoted, or run on past the
    // image path.
    std::u16string shim_command_line;
};

// The case's shim is NAME.exe in the .bin directory, started by its whole
// path with `tail` after it. No case is named as a program that a child's
// command line starts (node, pel): Windows looks for a program in the
// directory of its parent's image first, and would find the shim.
VectorCase made(const std::string& name, const std::string& description, std::string bytes,
                const std::u16string& tail) {
    // Neither the directory nor a case name holds a space, so the unquoted path ends where the
    // tail's first space stands. `tail` must therefore bring its own leading space: "runtime" with
    // " x" gives V:\p\node_modules\.bin\runtime, the extension, then " x".
    std::u16string image = bin_directory + utf16_of(name) + u"." PEL_IMAGE_EXTENSION;
    return VectorCase{name, description, std::nullopt, std::move(bytes), image, image + tail};
}

// For files the writer accepts. The fields are kept in written_from so that another writer can
// encode them and compare its bytes; fields_json prints them as UTF-8, so a target or interpreter
// with a lone surrogate has to go through made instead.
VectorCase written(const std::string& name, const std::string& description,
                   const MetadataSpec& spec, const std::u16string& tail) {
    std::string bytes, why;
    // A refusal means the case itself is wrong. main catches nothing, so the throw ends the tool,
    // and the output file, already opened and truncated by then, stays empty.
    if (!checked_bin_metadata(spec, &bytes, &why)) {
        throw std::logic_error("the writer refuses the fields of vector " + name + ": " + why);
    }
    VectorCase vector = made(name, description, bytes, tail);
    vector.written_from = spec;
    return vector;
}

// A count as the texts write it, its thousands apart: 65,540. The texts
// name the read limit and the sizes near it from the constant, so that they
// follow it.
std::string grouped(size_t count) {
    const std::string digits = std::to_string(count);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to come are a multiple of three: for 65540 at i =
        // 2, with three left. The test of i keeps a number such as 100 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}
const std::string read_limit_text = grouped(metadata_read_limit_bytes);

// The bytes the writer gives for `spec`, the checks of a usable target and
// interpreter left out, for the malformed files made from them.
std::string encoded(const MetadataSpec& spec) {
    std::string bytes, why;
    // The encoder can still refuse a spec. Throwing here keeps a half-built string from becoming
    // the base of a malformed case, which would then fail for another reason than its description
    // gives.
    if (!encode_bin_metadata(spec, &bytes, &why)) throw std::logic_error(why);
    return bytes;
}

// The unit at byte `offset`, or the 32-bit length field that starts there.
void set_unit(std::string* bytes, size_t offset, char16_t unit) {
    // Overwrites two bytes and leaves the size as it was, provided a whole unit lies at `offset`.
    // At the end of the string, replace would append instead and shift every position counted from
    // the end.
    bytes->replace(offset, unit_bytes, utf16le_bytes({&unit, 1}));
}
uint32_t length_at(const std::string& bytes, size_t offset) {
    // The units live in a temporary until the end of this full expression, long enough for
    // trailer_length_at to read them through the pointer and return a plain number.
    return trailer_length_at(
        utf16le_units(std::string_view(bytes).substr(offset, length_units * unit_bytes)).data());
}
void set_length(std::string* bytes, size_t offset, uint32_t value) {
    // The low half goes into the first unit and the high half into the next, each little-endian,
    // so the four bytes together are a little-endian 32-bit number: 0x00010016 becomes the units
    // 0x0016 and 0x0001.
    set_unit(bytes, offset, static_cast<char16_t>(value & 0xFFFF));
    set_unit(bytes, offset + unit_bytes, static_cast<char16_t>(value >> 16));
}

// Sets the target alone; the other fields keep the defaults of MetadataSpec.
MetadataSpec direct(std::u16string target) {
    MetadataSpec spec;
    spec.target = std::move(target);
    return spec;
}

// Sets has_interpreter together with the text, since the flag and not the text decides whether
// there is an interpreter. It does not mark the interpreter as node or as the runtime; a caller
// that wants that sets the field itself.
MetadataSpec through(std::u16string interpreter, std::u16string target) {
    MetadataSpec spec = direct(std::move(target));
    spec.has_interpreter = true;
    spec.interpreter = std::move(interpreter);
    return spec;
}

// Takes the spec by value, so that a shared spec passed in is not changed. The target should then
// be a full path or a name to be searched for, as nothing is put before it.
MetadataSpec without_prefix(MetadataSpec spec) {
    spec.no_node_modules_prefix = true;
    return spec;
}

// The largest file the shim reads: node runs a target outside node_modules
// whose length fills metadata_read_limit_bytes exactly.
MetadataSpec largest_file() {
    MetadataSpec spec = without_prefix(node_script_metadata(u"V:\\"));
    const size_t interpreter_text_units = spec.interpreter.size() + 1;  // its space
    // What is left of the buffer once the other parts are taken off. For the interpreter text node
    // that is 5 units with its space, 2 for the quote and the separator and 5 for the trailer, so
    // the target gets 12 units less than the buffer holds.
    const size_t target_units =
        metadata_buffer_units - interpreter_text_units - quote_and_separator_units - trailer_units;
    spec.target.resize(target_units, u'a');
    return spec;
}

// Returns the cases in the order they are added, which is their order in the document. The base
// specs and their bytes are made once at the top and stay const; the malformed files are changed
// copies of them.
std::vector<VectorCase> vector_cases() {
    const MetadataSpec node = node_script_metadata(u"tool\\cli.js");
    const MetadataSpec probe = direct(u"pkg\\probe.exe");
    MetadataSpec runtime = through(u"pel", u"tool\\run.js");
    // through leaves this unset, and it is what sets the case apart from an ordinary interpreter:
    // pel is then the runtime itself.
    runtime.interpreter_is_runtime = true;
    const MetadataSpec cmd_file = through(u"cmdrun", u"pkg\\run.cmd");
    const std::string node_bytes = encoded(node);
    const std::string probe_bytes = encoded(probe);
    // Byte offsets in the file of `node`: its closing quote and separator.
    const size_t node_quote = node.target.size() * unit_bytes;
    // The target starts at byte 0, so its size gives the place of the quote. tool\cli.js is 11
    // units: the quote lies at byte 22 and the separator at byte 24.
    const size_t node_separator = node_quote + unit_bytes;
    const size_t node_size = node_bytes.size();

    std::vector<VectorCase> cases;
    auto add = [&](VectorCase vector) { cases.push_back(std::move(vector)); };
    // Takes the bytes by value and hands `change` a pointer to that copy, so node_bytes and
    // probe_bytes stay whole for the cases that follow.
    auto changed = [](std::string bytes, auto change) {
        change(&bytes);
        return bytes;
    };
    // The case at another image path, started by the command line `before`,
    // the image path and `after`.
    auto with_command_line = [](VectorCase vector, std::u16string image,
                                const std::u16string& before, const std::u16string& after) {
        vector.image_path = std::move(image);
        // Reads the field and not `image`, which has just been moved from. The command line that
        // the case was made with is dropped, which is why callers can pass an empty tail to
        // written.
        vector.shim_command_line = before + vector.image_path + after;
        return vector;
    };

    // Files the project's writer makes, in the main forms.
    add(written("node-script", "a script that node runs, retried with pel where node is not found",
                node, u" --fix a.js"));
    add(written("runtime", "a script that pel itself runs: no retry", runtime, u" x"));
    add(written("direct",
                "a program started directly, without an interpreter; of the spaces after the "
                "program name the argument tail keeps the last",
                probe, u"  one \"two three\"  x"));
    {
        VectorCase vector =
            written("quoted-program-name",
                    "the shim's own program name between double quotes: its spaces do not "
                    "separate, and the tail starts after the closing quote",
                    probe, u" a b");
        // Replaces the command line that written put together without quotes. The bytes and
        // written_from do not depend on it and stay valid.
        vector.shim_command_line = u"\"" + vector.image_path + u"\" a b";
        add(vector);
    }
    add(written("no-prefix",
                "no_node_modules_prefix: a program outside node_modules, its path as it stands",
                without_prefix(direct(u"V:\\Program Files\\tool\\probe.exe")), u" status"));
    add(written("no-prefix-node", "no_node_modules_prefix with an interpreter",
                without_prefix(node_script_metadata(u"V:\\scripts\\cli.js")), u" a"));
    // The last two characters of the tail are the trap: U+017C has the low byte 0x7C, a vertical
    // line, and U+0125 has 0x25, a percent sign. A reader that narrows units to bytes before its
    // check would refuse this tail.
    add(written("cmd-target",
                "a .cmd target run through an interpreter: the tail may hold every character "
                "but the eight cmd.exe metacharacters, and units above U+007F whose low byte "
                "is one of them",
                cmd_file, u" a \"b c\" !x (y),z;=~ \u017c\u0125"));
    add(written("cmd-target-ampersand",
                "a .cmd target run through an interpreter, an ampersand in the tail", cmd_file,
                u" a&b"));
    add(written("bat-target-percent",
                "a .BAT target in upper case run through an interpreter, a percent sign in the "
                "tail",
                through(u"cmdrun", u"pkg\\RUN.BAT"), u" 50%"));
    add(written("cmd-target-line-feed",
                "a .Cmd target run through an interpreter, a line feed in the tail",
                through(u"cmdrun", u"pkg\\run.Cmd"), u" a\nb"));
    // A .cmd or .bat target, with an interpreter or without, has its tail
    // checked, by whole units, for each of the eight metacharacters; its
    // extension matches in ASCII case alone.
    add(written("cmd-target-direct",
                "a .cmd target started directly, without an interpreter: cmd.exe runs it all "
                "the same, so its tail is checked too",
                direct(u"pkg\\run.cmd"), u" a|b"));
    // The counterpart of the .cmd cases: the same kind of tail with only the extension changed, so
    // a reader that checks every tail, or every tail behind an interpreter, fails here.
    add(written("exe-target-interpreted",
                "an .exe target run through an interpreter: its tail is not checked, every "
                "metacharacter passes",
                through(u"cmdrun", u"pkg\\run.exe"), u" a&b|c<d>e^f%g\r\nh"));
    // Five of the eight metacharacters. The ampersand, the percent sign and the line feed have
    // cases of their own above, which also vary the spelling of the extension.
    const struct {
        const char* name;
        const char* description;
        std::u16string tail;
    } metacharacters[] = {
        {"cmd-target-less-than", "a less-than sign", u" a<b"},
        {"cmd-target-greater-than", "a greater-than sign", u" a>b"},
        {"cmd-target-caret", "a circumflex accent", u" a^b"},
        {"cmd-target-vertical-line", "a vertical line", u" a|b"},
        {"cmd-target-carriage-return", "a carriage return", u" a\rb"},
    };
    for (const auto& metacharacter : metacharacters) {
        add(written(metacharacter.name,
                    std::string("a .cmd target run through an interpreter, ") +
                        metacharacter.description + " in the tail",
                    cmd_file, metacharacter.tail));
    }
    // The ampersand makes the result visible: had the extension matched, the outcome would be a
    // failure and not a launch. U+0163 cut to its low byte is 0x63, the letter c, so the case
    // catches a comparison of bytes instead of units.
    add(written("cmd-target-lookalike-low-byte",
                "a target ending in .cmd with U+0163 in place of the c, whose low byte is a c: "
                "no extension matches, so the tail is not checked",
                through(u"cmdrun", u"pkg\\run.\u0163md"), u" a&b"));
    add(written("cmd-target-fullwidth",
                "a target ending in .cmd in fullwidth letters (U+FF43 U+FF4D U+FF44), which fold "
                "to cmd in Unicode's compatibility caseless matching alone: no extension "
                "matches",
                through(u"cmdrun", u"pkg\\run.\uFF43\uFF4D\uFF44"), u" a&b"));
    // The character outside the BMP takes two units, a surrogate pair, so it adds 4 bytes to
    // target_byte_length-style counts and not 2. As the pair is complete, the texts still have a
    // UTF-8 form in the document.
    add(written("non-ascii-target",
                "a target and a tail outside ASCII, a character outside the BMP among them",
                direct(u"pkg\\pr\u00fcfung\\\u4e2d\u6587 \U0001F600.exe"),
                u" \u00e9 \u4e2d \U0001F600"));
    add(written("non-ascii-interpreter", "an interpreter outside ASCII",
                through(u"r\u00fcnner", u"tool\\cli.js"), u" x"));
    {
        VectorCase vector = written("non-ascii-image",
                                    "an image path outside ASCII: the node_modules directory "
                                    "is copied onto the child's command line unchanged",
                                    node, u" x");
        // The case's name is no longer the image's file name here, so the command line has to be
        // rebuilt from the new path on the next line; otherwise the two would name different
        // programs.
        vector.image_path = u"V:\\pr\u00fcfung\\node_modules\\.bin\\tool." PEL_IMAGE_EXTENSION;
        vector.shim_command_line = vector.image_path + u" x";
        add(vector);
    }
    add(with_command_line(
        written("nested-bin",
                "a .bin directory inside a package: the node_modules directory is the .bin's "
                "parent, whatever its name, not the node_modules above it",
                node, u""),
        u"V:\\p\\node_modules\\pkg\\.bin\\nested-bin." PEL_IMAGE_EXTENSION, u"", u" x"));
    add(with_command_line(written("bin-not-below-node-modules",
                                  "a shim whose directory's parent is not named node_modules: "
                                  "that parent is taken all the same",
                                  probe, u""),
                          u"V:\\p\\lib\\bin\\bin-not-below-node-modules." PEL_IMAGE_EXTENSION, u"",
                          u" x"));
    add(with_command_line(written("no-prefix-drive-root",
                                  "a shim at the root of a drive whose file sets "
                                  "no_node_modules_prefix: the node_modules directory is looked "
                                  "for all the same, and not found",
                                  without_prefix(direct(u"V:\\tools\\probe.exe")), u""),
                          u"V:\\no-prefix-drive-root." PEL_IMAGE_EXTENSION, u"", u" x"));
    // No UTF-8 text carries a lone surrogate, so written_from cannot name
    // these two: the bytes are the writer's all the same.
    add(made("lone-surrogate-target",
             "a target holding a lone surrogate, copied onto the child's command line unchanged",
             encoded(through(u"cmdrun", u"tool\\\xDC00.js")), u" x"));
    add(made("lone-surrogate-interpreter",
             "an interpreter holding a lone surrogate in its arguments, copied onto the child's "
             "command line unchanged",
             encoded(through(u"cmdrun \xD800", u"tool\\cli.js")), u" x"));
    {
        MetadataSpec inspect = node_script_metadata(u"tool\\cli.js");
        // Only the text changes; the flags that node_script_metadata set stay as they are, and
        // they are what ask for the retry.
        inspect.interpreter = u"node --inspect";
        add(written("node-with-arguments",
                    "node with arguments of its own and the pel retry: only the first four "
                    "units are node, the retry keeps the rest",
                    inspect, u" x"));
    }
    add(written("lone-surrogate-tail",
                "a tail holding a lone surrogate, forwarded unchanged: no UTF-8 text can carry "
                "the command lines, only their UTF-16LE bytes",
                probe, u" a\xD800z"));

    // The shim's own command line: how the program name ends. Each starts
    // its image as Windows parses a command line, so that the real shim
    // runs it; the shim finds the tail by rules of its own.
    add(with_command_line(
        written("quoted-program-name-space",
                "a program name between double quotes that holds a space: the space does not "
                "separate, and the node_modules directory holds it too",
                probe, u""),
        u"V:\\my p\\node_modules\\.bin\\quoted-program-name-space." PEL_IMAGE_EXTENSION, u"\"",
        u"\" a b"));
    {
        VectorCase vector = written("doubled-quote-in-quotes",
                                    "two double quotes inside a quoted program name end the "
                                    "quoted stretch (they do not toggle it twice), so the space "
                                    "after them separates",
                                    probe, u"");
        // The case is copied into the call and not moved: the order in which arguments are
        // evaluated is not fixed, and a move could empty image_path before the second argument
        // reads it. The line is a quote, the path, two quotes and " a b", so the tail is " a b".
        add(with_command_line(vector, vector.image_path, u"\"", u"\"\" a b"));
    }
    {
        // Windows takes the program name to end at the second quote, so the
        // image starts all the same.
        VectorCase vector = written("unclosed-quote",
                                    "a quoted program name and three double quotes: two end the "
                                    "quoted stretch, the third opens one that never closes, so "
                                    "the rest is the program name and the tail is empty",
                                    probe, u"");
        add(with_command_line(vector, vector.image_path, u"\"", u"\"\"\" a b"));
    }
    {
        VectorCase vector = written("tab-after-program-name",
                                    "a tab after the quoted program name: only a space "
                                    "separates, so the tab and the word after it belong to the "
                                    "program name",
                                    probe, u"");
        // After the closing quote the tab and arg still count as program name, up to the next
        // space, so the tail is " x" and the child never sees arg.
        add(with_command_line(vector, vector.image_path, u"\"", u"\"\targ x"));
    }
    add(written("program-name-alone", "a command line of the program name alone: no tail at all",
                probe, u""));
    add(written("program-name-trailing-space",
                "the program name and one space: a space that is the command line's last unit "
                "starts no tail",
                probe, u" "));

    // The separator, which the writer sets to 0, may hold any value.
    add(made("separator-quote", "the file of node with a double quote in its separator",
             changed(node_bytes, [&](std::string* b) { set_unit(b, node_separator, u'"'); }),
             u" --fix a.js"));
    // The unit in the separator equals the file's real flags unit, so a reader that searches for
    // the flags from the front stops in the wrong place; they have to be read from the end.
    add(made("separator-flags-value", "the file of node with its own flags value in its separator",
             changed(node_bytes,
                     [&](std::string* b) {
                         set_unit(b, node_separator,
                                  flags_magic | has_interpreter | interpreter_is_node);
                     }),
             u" --fix a.js"));
    add(made("separator-lone-surrogate-direct",
             "the file of a program started directly with a lone surrogate in its separator",
             changed(probe_bytes,
                     [&](std::string* b) {
                         // A file without an interpreter has no length fields, so its separator is
                         // the unit right before the flags: two units, or 4 bytes, from the end.
                         set_unit(b, probe_bytes.size() - 2 * unit_bytes, u'\xDC00');
                     }),
             u" x"));
    add(made("flags-without-interpreter",
             "interpreter_is_node and interpreter_is_runtime set without has_interpreter, "
             "which the writer refuses: they take no effect",
             changed(probe_bytes,
                     [&](std::string* b) {
                         // Replaces the whole flags unit, so the magic has to be put back along
                         // with the bits.
                         set_unit(b, probe_bytes.size() - flags_from_end,
                                  flags_magic | interpreter_is_node | interpreter_is_runtime);
                     }),
             u" x"));

    // Every combination of the four flag bits, each on the file of node
    // (with has_interpreter) or of a program started directly (without),
    // its target outside node_modules with no_node_modules_prefix.
    constexpr BinFlags all_flag_bits = (1 << flag_bits) - 1;
    // Runs from 0 to 15, the four bits in every combination, including those the writer would
    // refuse; that is why the cases are made and carry no written_from.
    for (BinFlags bits = 0; bits <= all_flag_bits; ++bits) {
        bool outside = bits & no_node_modules_prefix;
        // The layout has to agree with has_interpreter, as only a file with an interpreter carries
        // lengths and interpreter text. The other bits do not change the layout, so they can be
        // set afterwards.
        MetadataSpec spec =
            (bits & has_interpreter)
                ? node_script_metadata(outside ? u"V:\\tools\\cli.js" : u"tool\\cli.js")
                : direct(outside ? u"V:\\tools\\probe.exe" : u"pkg\\probe.exe");
        std::string bytes = encoded(spec);
        // Done after encoding, since the spec does not hold the chosen bits. For bits = 6,
        // has_interpreter and interpreter_is_node, the unit becomes 0xAB36.
        set_unit(&bytes, bytes.size() - flags_from_end, flags_magic | bits);
        std::string names;
        for (const FlagName& flag : flag_names) {
            if (bits & flag.bit) names += std::string(names.empty() ? "" : ", ") + flag.name;
        }
        add(made("flag-bits-" + hex_digits(bits, 1, true),
                 "the flags " + hex_digits(flags_magic | bits, 4, false) + " (" +
                     (names.empty() ? std::string("no flag") : names) + ") on the file of " +
                     ((bits & has_interpreter) ? "node" : "a program started directly"),
                 bytes, u" x"));
    }
    // A test that only asks whether the magic's bits are set would let 0xFFF6 through, as it has
    // all of them and more. The upper 12 bits have to be compared for equality.
    add(made("flags-fff6", "the file of node, its last unit 0xFFF6: the magic's bits all set",
             changed(node_bytes,
                     [&](std::string* b) {
                         set_unit(b, node_size - flags_from_end,
                                  0xFFF0 | has_interpreter | interpreter_is_node);
                     }),
             u" x"));

    // The boundaries of the sizes.
    add(written("smallest-direct",
                "the smallest file a writer makes for a program started directly: a one-unit "
                "target outside node_modules, found on the PATH",
                without_prefix(direct(u"p")), u" x"));
    add(made("smallest-interpreter-empty-target",
             "an interpreter and an empty target, which the writer refuses (the child's "
             "command line names the node_modules directory, whose last backslash escapes "
             "the closing quote): the shim starts it all the same",
             encoded(through(u"p", u"")), u" x"));
    {
        // The smallest file with an interpreter: one interpreter unit.
        std::string bytes = encoded(through(u"p", u""));
        // encoded gives 9 units here: quote, separator, p, space, two units for each length, and
        // the flags. The space is the unit at index 3; without it 16 bytes are left.
        bytes.erase(3 * unit_bytes, unit_bytes);  // the interpreter's space
        // The length counted the space too, so it goes down from 4 to 2 to match. Otherwise the
        // case would fail for its length and never reach the test of the quote.
        set_length(&bytes, bytes.size() - interpreter_length_from_end, unit_bytes);
        add(made("smallest-interpreter-unquoted",
                 "the smallest file with an interpreter, 16 bytes (an empty target, one "
                 "interpreter unit), its closing quote replaced by an x",
                 changed(bytes, [](std::string* b) { set_unit(b, 0, u'x'); }), u" x"));
        // Continues from `bytes`, whose quote is still in place, as the x above went into a copy.
        // The interpreter's length stays 2, although no unit of it is left.
        bytes.erase(2 * unit_bytes, unit_bytes);  // the one interpreter unit
        add(made("interpreter-14-bytes",
                 "has_interpreter in 14 bytes: the 16-byte file without its interpreter unit",
                 bytes, u" x"));
    }
    add(made("flags-only", "the flags unit alone, 2 bytes",
             node_bytes.substr(node_size - flags_from_end), u" x"));
    // The parentheses matter: they ask for one unit with this value, where braces would make a
    // string of two units, 1 and the magic.
    add(made("magic-alone", "the magic alone, 2 bytes, no flag set: no separator",
             utf16le_bytes(std::u16string(1, flags_magic)), u" x"));
    // Read as one little-endian unit the two bytes are 0x7841, so the upper 12 bits are 0x784.
    add(made("no-magic-2-bytes", "2 bytes without the magic: the magic is tested before the size",
             "Ax", u" x"));
    // Built from a list of units because a literal starting with a NUL would be taken as empty.
    // With the tail given, the child's command line is a quote, the directory, then " x.exe" with
    // its closing quote, and " y".
    add(made("empty-target",
             "4 bytes, a separator and the flags: the target is empty and has no closing quote, "
             "which nothing tests without an interpreter; the child's command line is the "
             "opening quote, the node_modules directory and the tail, whose quote closes it",
             utf16le_bytes(std::u16string{u'\0', flags_magic}), u" x.exe\" y"));
    add(made("empty", "an empty file", "", u" x"));
    const MetadataSpec largest = largest_file();
    add(written("largest",
                "the largest file the shim reads, " + read_limit_text +
                    " bytes, and the longest child's command line: " + grouped(command_line_units) +
                    " units with the NUL",
                largest, u" x"));
    // The bytes are those of "largest", so the read limit plays no part: one more unit in the tail
    // alone turns the launch into a failure.
    add(written("largest-one-unit-over",
                "the largest file with one unit more in the tail: the child's command line "
                "does not fit",
                largest, u" xy"));
    // The file's size is odd, yet the outcome is that of "largest": the size that counts is that
    // of the part read. A reader that tests the size of the whole file would fail here, as it
    // should for "odd-size".
    add(made("too-long-odd",
             "the largest file and one byte more, " + grouped(metadata_read_limit_bytes + 1) +
                 " bytes: the shim reads the first " + read_limit_text +
                 " alone, which are the largest file",
             encoded(largest) + "z", u" x"));
    add(made("too-long-appended",
             "the largest file and one unit more: the shim reads the first " + read_limit_text +
                 " bytes alone, which are the largest file",
             encoded(largest) + utf16le_bytes(u"z"), u" x"));
    {
        // One unit more of target than the largest file holds, as a writer
        // that does not check the size would write it.
        std::string bytes = encoded(largest);
        // Goes in right after V:\, among the letters a, so the target stays well formed and just
        // grows by a unit.
        bytes.insert(3 * unit_bytes, utf16le_bytes(u"a"));
        size_t at = bytes.size() - target_length_from_end;
        // The length grows by the same 2 bytes, so the file agrees with itself. What goes wrong is
        // the reading: it stops one unit early, which cuts off the flags.
        set_length(&bytes, at, length_at(bytes, at) + unit_bytes);
        add(made("too-long",
                 "a file of " + grouped(metadata_read_limit_bytes + unit_bytes) +
                     " bytes, its lengths right: the shim reads the first " + read_limit_text +
                     ", whose last unit lacks the magic",
                 bytes, u" x"));
    }

    // Malformed files, one for every test of the decoding.
    add(made("odd-size", "the file of node and one byte more", node_bytes + "x", u" x"));
    // Adding 1 << 4 raises the magic by its lowest bit, from 0xAB30 to 0xAB40, and the two flags
    // make 0xAB46. The flags stay those of a normal file, so only the magic can be the cause.
    add(made("no-magic", "the file of node, its last unit 0xAB46: the upper 12 bits are not 0xAB3",
             changed(node_bytes,
                     [&](std::string* b) {
                         set_unit(b, node_size - flags_from_end,
                                  (flags_magic + (1 << flag_bits)) | has_interpreter |
                                      interpreter_is_node);
                     }),
             u" x"));
    // The unit 0xAB36 is stored as the bytes 36 AB; swapped, it reads as 0x36AB.
    add(made("magic-byte-swapped", "the file of node, its flags unit stored big-endian",
             changed(node_bytes,
                     [&](std::string* b) { std::swap((*b)[node_size - 2], (*b)[node_size - 1]); }),
             u" x"));
    add(made("interpreter-unquoted",
             "the file of node, its closing quote replaced by an x: the decoding passes, the "
             "check after the command line is built fails",
             changed(node_bytes, [&](std::string* b) { set_unit(b, node_quote, u'x'); }), u" x"));
    auto with_target_length = [&](uint32_t value) {
        return changed(node_bytes, [&](std::string* b) {
            set_length(b, node_size - target_length_from_end, value);
        });
    };
    // The target begins at byte 0, so the offset of its closing quote is also its length in bytes,
    // 22.
    const uint32_t node_target_length = static_cast<uint32_t>(node_quote);
    add(made("target-length-odd", "the file of node, target_byte_length one more: odd",
             with_target_length(node_target_length + 1), u" x"));
    // All the bytes before the trailer less the 4 of the quote and the separator: the target's 22
    // and those of the interpreter's text. The value is even and lies within the file, so neither
    // of those tests can catch it.
    add(made("target-length-no-interpreter",
             "the file of node, target_byte_length taking in the interpreter's units too: no "
             "unit of interpreter is left",
             with_target_length(static_cast<uint32_t>(node_size - target_length_from_end -
                                                      quote_and_separator_units * unit_bytes)),
             u" x"));
    add(made("target-length-past-trailer",
             "the file of node, target_byte_length 1000: beyond the file", with_target_length(1000),
             u" x"));
    // The low half still holds the right 22, so a reader that looks at the first unit of the field
    // alone would accept the file.
    add(made("target-length-high-half",
             "the file of node, target_byte_length with 1 in its high half",
             with_target_length(node_target_length + 0x10000), u" x"));
    add(made("lengths-wrap",
             "the file of node, target_byte_length 0xFFFFFFF0 and interpreter_byte_length "
             "such that the two and 14 add up to the file's size in 32 bits",
             changed(node_bytes,
                     [&](std::string* b) {
                         const uint32_t target_length = 0xFFFFFFF0;
                         set_length(b, node_size - target_length_from_end, target_length);
                         // Subtracting 0xFFFFFFF0 in 32 bits is the same as adding 16, so this
                         // length is 16 more than the text bytes really there. Added up in 32 bits
                         // the sum wraps round to the true file size; only a wider sum or a bound
                         // on each length shows the error.
                         set_length(b, node_size - interpreter_length_from_end,
                                    static_cast<uint32_t>(node_size - trailer_units * unit_bytes -
                                                          quote_and_separator_units * unit_bytes) -
                                        target_length);
                     }),
             u" x"));
    add(made("interpreter-length-high-half",
             "the file of node, interpreter_byte_length with 1 in its high half",
             changed(node_bytes,
                     [&](std::string* b) {
                         size_t at = node_size - interpreter_length_from_end;
                         set_length(b, at, length_at(*b, at) + 0x10000);
                     }),
             u" x"));
    add(made("interpreter-length-off", "the file of node, interpreter_byte_length two more",
             changed(node_bytes,
                     [&](std::string* b) {
                         size_t at = node_size - interpreter_length_from_end;
                         // Adds a whole unit, so the length stays even and small: it is wrong only
                         // in that the parts no longer add up to the file's size.
                         set_length(b, at, length_at(*b, at) + unit_bytes);
                     }),
             u" x"));

    // Not the file's doing, but the order of the stages: the node_modules
    // directory is looked for before the file is read.
    {
        // Unlike "no-prefix-drive-root", whose file is valid, this case has two causes of failure
        // at once, so the one reported shows which stage comes first.
        VectorCase vector = made("node-modules-dir-first",
                                 "a shim at the root of a drive, its file empty: the missing "
                                 "node_modules directory is reported before the decoding",
                                 "", u" x");
        vector.image_path = u"V:\\tool." PEL_IMAGE_EXTENSION;
        vector.shim_command_line = vector.image_path + u" x";
        add(vector);
    }
    return cases;
}

std::string hex_of_bytes(const std::string& bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The cast keeps a byte of 0x80 or more, such as 0xAB, from turning negative where char is
    // signed and being widened to a number with further digits.
    for (char byte : bytes) hex += hex_digits(static_cast<uint8_t>(byte), 2, true);
    return hex;
}

// The text as UTF-8 where its units are UTF-16 (no lone surrogate), and
// always its exact units, beside it, as UTF-16LE bytes in hexadecimal.
void put_text(Json* object, const std::string& name, const std::optional<std::u16string>& text) {
    // Both start as null and are stored either way, so a missing text still has its two keys and a
    // reader of the document need not test for them.
    Json utf8 = nullptr;
    Json hex = nullptr;
    if (text) {
        std::string converted = utf8_of(*text);
        std::u16string back;
        // `back` is not compared: what counts is whether the converted bytes decode at all. This
        // rests on utf8_of turning a lone surrogate into bytes that the decoder refuses, not into
        // a replacement character. Bytes that are not UTF-8 must stay out of the document, since
        // dump throws on them.
        if (utf16_of_utf8(converted, &back)) utf8 = converted;
        hex = hex_of_bytes(utf16le_bytes(*text));
    }
    (*object)[name] = utf8;
    (*object)[name + "_utf16le_hex"] = hex;
}

Json fields_json(const std::optional<MetadataSpec>& spec) {
    if (!spec) return nullptr;
    // A Json without a value is null, so a spec without an interpreter gives null and not an empty
    // string. The texts go in without the check that put_text makes, so they must hold no lone
    // surrogate.
    return Json{{"target", utf8_of(spec->target)},
                {"interpreter", spec->has_interpreter ? Json(utf8_of(spec->interpreter)) : Json()},
                {"interpreter_is_node", spec->interpreter_is_node},
                {"interpreter_is_runtime", spec->interpreter_is_runtime},
                {"no_node_modules_prefix", spec->no_node_modules_prefix}};
}

Json decoded_json(const std::optional<DecodedMetadata>& metadata) {
    if (!metadata) return nullptr;
    Json decoded = Json::object();
    put_text(&decoded, "target", metadata->target);
    bool with_interpreter = metadata->flags & has_interpreter;
    // Goes by the flag and not by whether the text is empty, so a file without an interpreter
    // gives null for both forms of it.
    put_text(&decoded, "interpreter",
             with_interpreter ? std::optional(metadata->interpreter) : std::nullopt);
    decoded["flags"] = metadata->flags;
    Json names = Json::array();
    for (const FlagName& flag : flag_names) {
        if (metadata->flags & flag.bit) names.push_back(flag.name);
    }
    decoded["flag_names"] = names;
    return decoded;
}

// The exit code of every failure.
constexpr int failure_exit_code = 255;

// The report is stored both as text and as its exact bytes. The text form must be valid UTF-8, or
// dump throws in the end.
Json failure_json(FailureCode code, Operation ended_in, const std::string& report) {
    return Json{{"kind", kind_name_of(code)},
                {"code", static_cast<int>(code)},
                {"stage", stage_of(ended_in)},
                {"operation", operation_name_of(ended_in)},
                {"report", report},
                {"report_hex", hex_of_bytes(report)},
                {"exit_code", failure_exit_code}};
}

// What the shim's own run ends with where no attempt of its launch finds its
// program: the report of the kind the file's flags choose, naming the
// interpreter where there is one.
Json not_found_json(const VectorCase& vector) {
    // Runs the whole shim_main against a scripted system that serves the case's bytes, image path
    // and command line, so the report is the shim's own and not one put together here.
    ProcessScript script;
    script.image_path = vector.image_path;
    script.command_line = vector.shim_command_line;
    script.files.push_back(ScriptedFile{u"", vector.bytes});
    // Two failures, because a node script is tried a second time with pel and that attempt must
    // find nothing either. A case without a retry needs the first alone.
    script.launches = {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND),
                       ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)};
    ScriptedRun run = run_scripted_process(script, shim_main);
    // The failure is tested first, as stages.back() needs a stage to have been recorded. The check
    // also compares two paths: case_json comes here only where explain_as_shim saw a launch, so a
    // run that ends in another stage means that the two disagree.
    if (!run.failure || run.stages.back() != Operation::launch_child) {
        throw std::logic_error("vector " + vector.name + " does not end in its launch");
    }
    return failure_json(*run.failure, Operation::launch_child, run.std_error_bytes);
}

Json case_json(const VectorCase& vector) {
    // Gets the whole bytes, while rule_behind below gets them already cut to the read limit, with
    // `longer` saying that there was more.
    ShimOutcome outcome =
        explain_as_shim(vector.bytes, vector.image_path, vector.shim_command_line);
    FileRead read;
    read.longer = vector.bytes.size() > metadata_read_limit_bytes;
    // substr stops at the end of a shorter file, so only files over the limit lose bytes; `longer`
    // has to be worked out from the full size.
    read.bytes = vector.bytes.substr(0, metadata_read_limit_bytes);
    std::optional<BrokenRule> rule = rule_behind(read, outcome);

    Json out = Json::object();
    out["name"] = vector.name;
    out["description"] = vector.description;
    out["written_from"] = fields_json(vector.written_from);
    out["file_size"] = vector.bytes.size();
    out["file_hex"] = hex_of_bytes(vector.bytes);
    put_text(&out, "image_path", vector.image_path);
    put_text(&out, "shim_command_line", vector.shim_command_line);
    out["decoded"] = decoded_json(outcome.metadata);
    out["outcome"] = outcome.failure ? "failure" : "launch";
    // Null on a failure, whatever the outcome still holds: in "interpreter-unquoted", for one, the
    // test that fails comes after the command line has been built.
    put_text(&out, "child_command_line", outcome.failure ? std::nullopt : outcome.command_line);
    put_text(&out, "pel_retry", outcome.failure ? std::nullopt : outcome.pel_retry);
    if (outcome.failure) {
        const ShimFailure& failure = *outcome.failure;
        out["failure"] = failure_json(failure.code, failure.ended_in, failure.report);
        out["not_found"] = nullptr;
    } else {
        out["failure"] = nullptr;
        // Only a case that launches gets here, as not_found_json throws for a run that ends before
        // its launch.
        out["not_found"] = not_found_json(vector);
    }
    out["rule"] = rule ? Json{{"number", rule->rule}, {"broken", rule->what}} : Json();
    return out;
}

}  // namespace

std::string bin_metadata_vectors_json(const std::string& version) {
    Json document = Json::object();
    document["description"] =
        "Conformance vectors of the bin metadata file of pel-shim: for each case the bytes "
        "of a file, an image path and the shim's own command line, and what the shim does "
        "with them: the command line it starts its child with, or its failure report and "
        "exit code 255. A writer encodes each case's written_from and compares the bytes "
        "with file_hex; a reader decodes file_hex and compares its outcome. The cases hold "
        "a malformed file for every failure the file's bytes can cause: metadata_invalid, "
        "metadata_out_of_bounds, and unsafe_cmd_argument, which the bytes cause together "
        "with the arguments; node_modules_dir_not_found, for the order of the stages. Each "
        "case that launches also says, as not_found, what the shim reports where no attempt "
        "finds its program: executable_not_found, interpreter_not_found or "
        "runtime_not_installed, as the file's flags choose. The other kinds are not the "
        "bytes' doing, so no case holds them: a missing file (metadata_not_found), one that "
        "cannot be opened or read (metadata_open_failed, metadata_read_failed), and a program "
        "that is found and still does not start (create_process_failed, elevation_required). "
        "A file longer than the shim reads is here three times: the shim decodes its first " +
        read_limit_text + " bytes alone. docs/bin-metadata.md describes every field.";
    document["pel_shim_version"] = version;
    document["install_host"] = PEL_INSTALL_HOST;
    document["issues_url"] = PEL_ISSUES_URL;
    // The limits go in as numbers too, taken from the same constants as the sizes in the
    // descriptions, so a reader of the document need not parse the texts.
    document["read_limit_bytes"] = metadata_read_limit_bytes;
    document["command_line_units"] = command_line_units;
    Json cases = Json::array();
    for (const VectorCase& vector : vector_cases()) cases.push_back(case_json(vector));
    document["cases"] = cases;
    // The last argument makes dump escape everything outside ASCII, so the document is plain ASCII
    // however it is read. Keys keep the order in which they were added, because Json is the
    // ordered type, which keeps the output the same from run to run.
    return document.dump(1, ' ', true) + "\n";
}
