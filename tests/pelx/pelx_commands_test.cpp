// pelx's commands: what each prints and gives back
// for files made by the writer, or by the writer and one changed unit.

#include <gtest/gtest.h>

#include "build_constants.h"
#include "pelx_fixture.h"

namespace {

// Two lines that stand where the target, interpreter and flags lines would be when decoding fails.
// explain prints the same two after its results for stages 2 to 4. The tests compare whole
// outputs, so the column padding and the final line feed count too.
const std::string refused_invalid_at_decode =
    "refused:        metadata_invalid at stage 5 (decode_bin_metadata)\n"
    "message:        bin metadata is corrupt (validate)\n";
// The other way decoding can fail. The cases below give it to a file whose last unit has the magic
// but whose size or stored lengths don't agree, while an empty file, an odd size or a wrong last
// unit gets metadata_invalid.
const std::string refused_bounds_at_decode =
    "refused:        metadata_out_of_bounds at stage 5 (decode_bin_metadata)\n"
    "message:        bin metadata is corrupt (bounds)\n";

// Two things are taken from this path: the directory up to its second-last backslash,
// C:\p\node_modules\, and the file name, with exe replaced by pelx.
const std::string typical_image = "C:\\p\\node_modules\\X\\tool.exe";
// The program name ends before the first space, so the tail passed on is " --fix a.js", 11 units
// with its leading space. The unit counts expected below build on that number.
const std::string typical_command_line = "tool --fix a.js";

}  // namespace

// Tries all 16 choices of four options, skips the six that ask for node or runtime without an
// interpreter, and compares the JSON of each written file with text built from the same four
// booleans. A flag that the writer and the reader both misplaced would still fail here, as the
// expected flag bits are spelled out in the test.
TEST(PelxWriteShow, EveryLayoutAndAllowedFlagCombinationComesBack) {
    // The order is the one in which show lists the names, not that of the bit values: 0x4, 0x2,
    // 0x1, then 0x8. The set[] array below has to keep the same order, as both are read with one
    // index.
    const char* names[] = {"has_interpreter", "interpreter_is_node", "interpreter_is_runtime",
                           "no_node_modules_prefix"};
    int written = 0;
    for (unsigned combination = 0; combination < 16; ++combination) {
        // These bits number the combinations and are not the file's flag bits: the interpreter is
        // bit 0 here and 0x4 in the file. Combination 3, for example, is an interpreter with
        // --node, whose flags are 0xAB36.
        bool interpreter = combination & 1, node = combination & 2, runtime = combination & 4,
             no_prefix = combination & 8;
        if (!interpreter && (node || runtime)) continue;  // the writer refuses these
        TempDir directory;
        std::string file = directory / "tool.pelx";
        std::vector<std::string> words = {"write", file, "--target", "tool\\cli.js"};
        if (interpreter) words.insert(words.end(), {"--interpreter", "node"});
        if (node) words.push_back("--node");
        if (runtime) words.push_back("--runtime");
        if (no_prefix) words.push_back("--no-prefix");
        SCOPED_TRACE("combination " + std::to_string(combination));
        // A fatal check, since without a written file the comparisons below would only add
        // failures that hide the first one.
        ASSERT_EQ(run_cli(words).status, 0);
        ++written;

        // 0xAB3 in the upper twelve bits is the magic, and the low four bits hold the flags. An
        // interpreter with --node and --no-prefix gives 0xAB30 + 0x4 + 0x2 + 0x8 = 0xAB3E.
        unsigned flags = 0xAB30 | (interpreter ? 0x4 : 0) | (node ? 0x2 : 0) | (runtime ? 0x1 : 0) |
                         (no_prefix ? 0x8 : 0);
        // "0x" and four digits take six characters and the NUL a seventh, so the text is never cut
        // short.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", flags);
        std::string flag_names;
        bool set[] = {interpreter, node, runtime, no_prefix};
        for (int bit = 0; bit < 4; ++bit) {
            if (!set[bit]) continue;
            // The comma goes before every name but the first, so with no flag set the list stays
            // empty and the JSON shows [].
            flag_names += std::string(flag_names.empty() ? "" : ",") + "\"" + names[bit] + "\"";
        }
        PelxResult shown = run_cli({"show", "--json", file});
        EXPECT_EQ(shown.status, 0);
        // The target's 11 units take 22 bytes, and a file without an interpreter adds 6, which
        // makes 28. An interpreter adds the 10 bytes of "node " with its trailing space and 8
        // bytes for two stored lengths, which makes 46. The other options change bits only, never
        // the size.
        EXPECT_EQ(shown.out,
                  "{\"accepted\":true,\"size\":" + std::to_string(interpreter ? 46 : 28) +
                      ",\"target\":\"tool\\\\cli.js\",\"closing_quote\":true," +
                      "\"interpreter\":" + (interpreter ? "\"node \"" : "null") + ",\"flags\":\"" +
                      hex + "\",\"flag_names\":[" + flag_names +
                      "],\"failure\":null,\"rule\":null}\n");
    }
    // Two combinations without an interpreter, with and without the prefix, and eight with one.
    // The count guards against a skip condition that grows too wide and lets the loop pass with
    // little tested.
    EXPECT_EQ(written, 10);
}

// Puts each target into a file with metadata_bytes and looks for it in both forms of show. The
// plain form escapes what could act on a terminal or reorder the line and leaves other characters
// as they are. The JSON form escapes everything outside ASCII.
TEST(PelxShow, TextsAreShownUnitForUnit) {
    // Files the writer makes, some of which pelx write refuses (no launch
    // could use their targets), shown as the shim holds them.
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // Two cases can't be plain literals. The one that begins with U+0000 has the s suffix, as
        // the length would otherwise be taken up to the first NUL and the target would be empty.
        // The one with lone surrogates is a list of units, because a literal can't name a
        // surrogate by itself.
        std::u16string target;
        std::string shown;  // the target line of `show`
        std::string json;   // the target in `show --json`
    } cases[] = {
        {"spaces and a quote stay as they are", u"my dir\\say \"hi\".js",
         "\u27e8my dir\\say \"hi\".js\u27e9", "\"my dir\\\\say \\\"hi\\\".js\""},
        {"non-ASCII and a surrogate pair", u"w\u00e9rk\\\U0001F600.js",
         "\u27e8w\u00e9rk\\\U0001F600.js\u27e9", "\"w\\u00e9rk\\\\\\ud83d\\ude00.js\""},
        {"a tab and a line feed are shown escaped", u"a\tb\nc", "\u27e8a\\u{0009}b\\u{000A}c\u27e9",
         "\"a\\tb\\nc\""},
        {"an escape sequence and a right-to-left override are shown escaped", u"a\x1b[2J\u202eb",
         "\u27e8a\\u{001B}[2J\\u{202E}b\u27e9", "\"a\\u001b[2J\\u202eb\""},
        {"a backslash before what reads as an escape is escaped itself", u"a\\u{0041}",
         "\u27e8a\\u{005C}u{0041}\u27e9", "\"a\\\\u{0041}\""},
        {"a backslash before x{ too, so that no name reads as one holding a byte that is no UTF-8",
         u"a\\x{FF}b\\xFF", "\u27e8a\\u{005C}x{FF}b\\xFF\u27e9", "\"a\\\\x{FF}b\\\\xFF\""},
        // Each range that is shown escaped, at both its ends, between the
        // characters next to it, which are not.
        {"the C0 controls from U+0000 to U+001F, not the space after them", u"\u0000a\u001F b"s,
         "\u27e8\\u{0000}a\\u{001F} b\u27e9", "\"\\u0000a\\u001f b\""},
        {"DEL and the C1 controls from U+007F to U+009F, not ~ before them nor U+00A0 after",
         u"~\u007F\u0080\u009F\u00A0", "\u27e8~\\u{007F}\\u{0080}\\u{009F}\u00A0\u27e9",
         "\"~\\u007f\\u0080\\u009f\\u00a0\""},
        {"the embeddings and overrides from U+202A to U+202E, not U+2029 nor U+202F",
         u"a\u2029b\u202Ac\u202Ed\u202Fe", "\u27e8a\u2029b\\u{202A}c\\u{202E}d\u202Fe\u27e9",
         "\"a\\u2029b\\u202ac\\u202ed\\u202fe\""},
        {"the isolates from U+2066 to U+2069, not U+2065 nor U+206A",
         u"a\u2065b\u2066c\u2069d\u206Ae", "\u27e8a\u2065b\\u{2066}c\\u{2069}d\u206Ae\u27e9",
         "\"a\\u2065b\\u2066c\\u2069d\\u206ae\""},
        {"a lone surrogate from U+D800 to U+DFFF, high or low, not U+D7FF nor U+E000",
         {u'a', 0xD7FF, u'b', 0xD800, u'c', 0xDC00, u'd', 0xDFFF, u'e', 0xE000, u'f'},
         "\u27e8a\uD7FFb\\u{D800}c\\u{DC00}d\\u{DFFF}e\uE000f\u27e9",
         "\"a\\ud7ffb\\ufffdc\\ufffdd\\ufffde\\ue000f\""},
        {"an empty target", u"", "\u27e8\u27e9", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        std::string file = directory / "tool.pelx";
        MetadataSpec spec;
        spec.target = c.target;
        put_file(file, metadata_bytes(spec));
        PelxResult text = run_cli({"show", file});
        // The searched text runs from the label to the end of the line, so a character too many or
        // too few on either side of the target makes the search fail.
        EXPECT_NE(text.out.find("target:         " + c.shown + " and its closing quote\n"),
                  std::string::npos)
            << text.out;
        // The option comes after the file here and before it in other tests, so both orders are
        // covered.
        PelxResult json = run_cli({"show", file, "--json"});
        // The commas on both sides pin the whole value; without them a longer string that merely
        // ends the same way could match.
        EXPECT_NE(json.out.find(",\"target\":" + c.json + ","), std::string::npos) << json.out;
    }
}

// Shows that a lone surrogate doesn't make a file corrupt: show still gives status 0. The two
// forms differ on purpose, as the plain one names the unit and the JSON one stays valid Unicode.
TEST(PelxShow, ALoneSurrogateIsShownEscapedAndBecomesTheReplacementInJson) {
    TempDir directory;
    MetadataSpec spec;
    spec.target = {u'a', static_cast<char16_t>(0xD800), u'b'};
    put_file(directory / "tool.pelx", metadata_bytes(spec));
    PelxResult text = run_cli({"show", directory / "tool.pelx"});
    EXPECT_NE(text.out.find("target:         \u27e8a\\u{D800}b\u27e9"), std::string::npos)
        << text.out;
    PelxResult json = run_cli({"show", "--json", directory / "tool.pelx"});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find(",\"target\":\"a\\ufffdb\","), std::string::npos) << json.out;
}

// Compares the complete output for four accepted files, so that the order of the lines, the
// padding and the wording for an absent interpreter or absent flags are all fixed.
TEST(PelxShow, PrintsEachLayoutByName) {
    struct Case {
        const char* name;
        // The values go by position: target, whether there is an interpreter, its text, then the
        // node, runtime and no-prefix flags. The interpreter is given without the trailing space
        // that the file holds: "pel" here is shown as "pel " below.
        MetadataSpec spec;
        // The sizes follow from the texts. x.js with pel takes 8 bytes of target, 8 of "pel " and
        // 14 for the rest, 30 in all. bin\x.cmd without an interpreter takes 18 + 6 = 24, and x
        // alone takes 2 + 6 = 8.
        std::string output;
    } cases[] = {
        {"node with the pel retry", typical_spec(),
         "size:           46 bytes\n"
         "target:         \u27e8tool\\cli.js\u27e9 and its closing quote\n"
         "interpreter:    \u27e8node \u27e9\n"
         "flags:          0xAB36 has_interpreter interpreter_is_node\n"},
        {"pel itself as the interpreter", MetadataSpec{u"x.js", true, u"pel", false, true, false},
         "size:           30 bytes\n"
         "target:         \u27e8x.js\u27e9 and its closing quote\n"
         "interpreter:    \u27e8pel \u27e9\n"
         "flags:          0xAB35 has_interpreter interpreter_is_runtime\n"},
        {"no interpreter, outside node_modules",
         MetadataSpec{u"bin\\x.cmd", false, u"", false, false, true},
         "size:           24 bytes\n"
         "target:         \u27e8bin\\x.cmd\u27e9 and its closing quote\n"
         "interpreter:    none\n"
         "flags:          0xAB38 no_node_modules_prefix\n"},
        {"no flag at all", MetadataSpec{u"x", false, u"", false, false, false},
         "size:           8 bytes\n"
         "target:         \u27e8x\u27e9 and its closing quote\n"
         "interpreter:    none\n"
         "flags:          0xAB30 (no flag set)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        put_file(directory / "tool.pelx", metadata_bytes(c.spec));
        PelxResult result = run_cli({"show", directory / "tool.pelx"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.output);
        // Standard error must stay empty, so a script that reads the output meets no stray
        // warning.
        EXPECT_EQ(result.err, "");
    }
}

// Each case breaks one thing in a good file and checks the failure, its stage and the number of
// the broken rule. A refused file gives status 1 and its whole report goes to standard output;
// status 2 is kept for files that can't be read.
TEST(PelxShow, CorruptFilesGetTheShimsFailureAndStatusOne) {
    const std::string typical = metadata_bytes(typical_spec());  // 23 units; see the layout
    // Indexes in 16-bit units, not bytes. Units 0 to 10 hold the target, 11 the closing quote, 13
    // to 17 "node ", 18 and 19 the target length, 20 and 21 the interpreter length, and 22 the
    // flags. Each length takes two units, the low half first. The indexes hold for the typical
    // file alone.
    constexpr size_t quote = 11, target_length = 18, interpreter_length = 20, flags = 22;
    // A target of 32765 units decodes, but no command line can hold it.
    MetadataSpec longest;
    // One unit shorter than the target wanted; the line below adds the missing unit at the front.
    longest.target = std::u16string(32764, u'a');
    // The bytes 'a' and 0 are one more UTF-16 unit. A file without an interpreter stores no target
    // length, so the size alone gives it: 65536 bytes less the 6 after the target leave 65530, or
    // 32765 units. The zero byte is built by count because a literal "a\0" would end at it.
    const std::string never_fits = "a" + std::string(1, '\0') + metadata_bytes(longest);

    struct Case {
        const char* name;
        // Two of these rest on arithmetic. A 1 in the upper half of the target length adds 65536
        // to the 22 in the lower half, which gives the 65558 in the message. And 46 bytes followed
        // by 65540 zeros make 65586, of which the first 65540 are read, so the unit taken for the
        // flags is a zero from the padding.
        std::string bytes;
        // What is printed shows how far the shim got. A fault found in decoding leaves only the
        // size and the refusal. A missing quote or an overlong command line is found at stage 6,
        // after decoding, so the target, interpreter and flags come first. The 32769 units are
        // 32765 for the target, two quotes, the NUL and the shortest directory, one backslash.
        std::string output;
    } cases[] = {
        {"empty file", "",
         "size:           0 bytes\n" + refused_invalid_at_decode +
             "broken rule:    1: the file is empty; it needs at least 4 bytes\n"},
        {"odd byte count", typical + '\0',
         "size:           47 bytes\n" + refused_invalid_at_decode +
             "broken rule:    1: size 47 bytes is odd\n"},
        {"flags without the magic", with_unit(typical, flags, 0xAB46),
         "size:           46 bytes\n" + refused_invalid_at_decode +
             "broken rule:    2: last unit 0xAB46 lacks the magic 0xAB3\n"},
        {"flags with their bytes swapped", with_unit(typical, flags, 0x36AB),
         "size:           46 bytes\n" + refused_invalid_at_decode +
             "broken rule:    2: last unit 0x36AB lacks the magic 0xAB3\n"},
        {"the flags alone", std::string("\x30\xab", 2),
         "size:           2 bytes\n" + refused_bounds_at_decode +
             "broken rule:    1: size 2 bytes is less than the 4 a file needs\n"},
        {"odd target_byte_length", with_unit(typical, target_length, 23),
         "size:           46 bytes\n" + refused_bounds_at_decode +
             "broken rule:    3: target length 23 bytes is odd\n"},
        {"interpreter_byte_length two bytes long", with_unit(typical, interpreter_length, 12),
         "size:           46 bytes\n" + refused_bounds_at_decode +
             "broken rule:    3: interpreter length 12 bytes differs from the 10 bytes of "
             "interpreter text (size 46 bytes = 22 + 10 + 14)\n"},
        {"target_byte_length past the trailer", with_unit(typical, target_length, 100),
         "size:           46 bytes\n" + refused_bounds_at_decode +
             "broken rule:    3: target length 100 bytes runs past the file's 46\n"},
        {"high half of target_byte_length set", with_unit(typical, target_length + 1, 1),
         "size:           46 bytes\n" + refused_bounds_at_decode +
             "broken rule:    3: target length 65558 bytes runs past the file's 46\n"},
        {"no closing quote after the target", with_unit(typical, quote, u'x'),
         "size:           46 bytes\n"
         "target:         \u27e8tool\\cli.jsx\u27e9 without a closing quote\n"
         "interpreter:    \u27e8node \u27e9\n"
         "flags:          0xAB36 has_interpreter interpreter_is_node\n"
         "refused:        metadata_invalid at stage 6 (build_command_line)\n"
         "message:        bin metadata is corrupt (validate)\n"
         "broken rule:    3: the unit after the target, at byte 22, is 0x0078, not the closing "
         "quote 0x0022\n"},
        {"a command line that can never fit", never_fits,
         "size:           65536 bytes\n"
         "target:         \u27e8" +
             std::string(32765, 'a') +
             "\u27e9 and its closing quote\n"
             "interpreter:    none\n"
             "flags:          0xAB30 (no flag set)\n"
             "refused:        metadata_out_of_bounds at stage 6 (build_command_line)\n"
             "message:        bin metadata is corrupt (bounds)\n"
             "broken rule:    7: the child's command line would take 32769 units with the NUL; "
             "a Windows command line holds 32768\n"},
        {"longer than the shim reads", typical + std::string(65540, '\0'),
         "size:           65586 bytes, of which the shim reads the first 65540\n" +
             refused_invalid_at_decode +
             "broken rule:    1: size is more than 65540 bytes; the shim reads the first 65540 "
             "alone, and of those: last unit 0x0000 lacks the magic 0xAB3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        put_file(directory / "tool.pelx", c.bytes);
        PelxResult result = run_cli({"show", directory / "tool.pelx"});
        EXPECT_EQ(result.status, 1);
        // Compares the whole text, so an extra line, such as a target shown for a file that failed
        // to decode, is a failure too.
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
    }
}

// Checks that a refused file keeps the same JSON keys as an accepted one, with null for what was
// never decoded, and adds the failure and the rule as objects. The size is still given, as it
// needs no decoding.
TEST(PelxShow, JsonOfARefusedFileCarriesTheWholeReport) {
    TempDir directory;
    // Unit 20 is the low half of the interpreter length. It goes from 10 to 12 while the file
    // still holds 10 bytes of text, so the lengths no longer add up to the file's size.
    put_file(directory / "tool.pelx", with_unit(metadata_bytes(typical_spec()), 20, 12));
    PelxResult result = run_cli({"show", "--json", directory / "tool.pelx"});
    EXPECT_EQ(result.status, 1);
    // The report holds the complete text the shim would print, line feeds included as \n. The
    // issues address comes from a build constant, so a build with another address still passes.
    EXPECT_EQ(result.out,
              "{\"accepted\":false,\"size\":46,\"target\":null,\"closing_quote\":null,"
              "\"interpreter\":null,\"flags\":null,\"flag_names\":null,\"failure\":{"
              "\"kind\":\"metadata_out_of_bounds\",\"code\":6,"
              "\"message\":\"bin metadata is corrupt (bounds)\",\"stage\":5,"
              "\"operation\":\"decode_bin_metadata\",\"report\":\"error: bin metadata is corrupt "
              "(bounds)\\n\\nPel failed to remap this bin to its proper location within "
              "node_modules.\\nThis is an indication of a corrupted node_modules directory.\\n\\n"
              "Please run 'pel install --force' in the project root and try\\nit again. If this "
              "message persists, please open an issue:\\n" PEL_ISSUES_URL
              "\\n\\n\"},"
              "\"rule\":{\"number\":3,\"broken\":\"interpreter length 12 bytes differs from the "
              "10 bytes of interpreter text (size 46 bytes = 22 + 10 + 14)\"}}\n");
}

// Follows one accepted launch from the image path to the finished command lines, first as text and
// then as JSON, with the options in a different order.
TEST(PelxExplain, TypicalRunGivesThe48UnitCommandLineAndThePelRetry) {
    TempDir directory;
    put_file(directory / "tool.pelx", metadata_bytes(typical_spec()));
    // The file's bytes come from the path given first, while --image is only used as text. That is
    // how a Windows path can be explained on a system that has no such file.
    PelxResult text = run_cli({"explain", directory / "tool.pelx", "--image", typical_image,
                               "--command-line", typical_command_line});
    EXPECT_EQ(text.status, 0);
    // The 48 units are 5 for "node ", 1 for the opening quote, 18 for the directory, 11 for the
    // target, 1 for the closing quote, 11 for the argument tail and 1 for the NUL. The retry has
    // "pel " in place of "node ", one unit less.
    EXPECT_EQ(text.out,
              "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
              "argument tail:  \u27e8 --fix a.js\u27e9\n"
              "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
              "command line:   \u27e8node \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js\u27e9, "
              "48 units with the NUL\n"
              "pel retry:      \u27e8pel \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js\u27e9, "
              "47 units with the NUL\n");

    PelxResult json = run_cli({"explain", directory / "tool.pelx", "--json", "--image",
                               typical_image, "--command-line", typical_command_line});
    EXPECT_EQ(json.status, 0);
    // The same facts as the text form, but the counts are numbers of their own and backslashes and
    // quotes are doubled up by JSON escaping. failure and rule are present as null, so a reader
    // finds the same keys for either outcome.
    EXPECT_EQ(
        json.out,
        "{\"accepted\":true,\"nt_path\":\"\\\\??\\\\C:\\\\p\\\\node_modules\\\\X\\\\tool.pelx\","
        "\"argument_tail\":\" --fix a.js\",\"node_modules_dir\":\"C:\\\\p\\\\node_modules\\\\\","
        "\"command_line\":\"node \\\"C:\\\\p\\\\node_modules\\\\tool\\\\cli.js\\\" --fix a.js\","
        "\"command_line_units\":48,"
        "\"pel_retry\":\"pel \\\"C:\\\\p\\\\node_modules\\\\tool\\\\cli.js\\\" --fix a.js\","
        "\"pel_retry_units\":47,\"failure\":null,\"rule\":null}\n");
}

// Runs explain over accepted layouts and over launches that stop at stages 2, 4, 5 and 6. The
// results of the stages before the failure are printed first, so each expected output also fixes
// the order of the stages.
TEST(PelxExplain, EachLayoutAndWhereTheShimStops) {
    // The results shared by the cases that use the typical image and command line. Cases with
    // another image, or with another or no command line, spell these lines out themselves.
    const std::string stages_2_to_4 =
        "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
        "argument tail:  \u27e8 --fix a.js\u27e9\n"
        "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n";
    MetadataSpec no_interpreter{u"tool\\cli.js", false, u"", false, false, false};
    // With the prefix off, the target is used as it stands, yet the node_modules directory is
    // still worked out and printed, as that stage runs before the file is decoded.
    MetadataSpec outside{u"tool\\cli.js", false, u"", false, false, true};
    // The node flag is off, so there is no retry line. The flag decides this, and sh with it on is
    // refused by pelx write.
    MetadataSpec shell{u"tool\\cli.sh", true, u"sh", false, false, false};
    // Shows that the runtime flag doesn't take the retry away from a file that also has the node
    // flag.
    MetadataSpec node_and_runtime{u"x.js", true, u"node", true, true, false};
    // Has an interpreter, and is still held to the rules for batch files: the & in the arguments
    // is refused because the target ends in .bat.
    MetadataSpec batch{u"tool\\x.bat", true, u"node", false, false, false};

    struct Case {
        const char* name;
        // The case without a node_modules directory has bytes that are no metadata at all. It
        // still stops at stage 4 and not at stage 5, which proves that the directory is looked for
        // before the file is decoded.
        std::string bytes;
        // The last three characters are replaced whatever they are, so a path ending in \tool
        // gives \tpelx. The directory is what precedes the last two parts, split at backslashes
        // only: C:\tool.exe has too few, and a path with forward slashes has none.
        std::string image;
        // With nothing here the argument tail is empty. In the case with a tab, only a space ends
        // the program name, so "tool" and the tab are the name and the tail starts at the space
        // after them. The tail's other tab is shown as eight characters but counts as one unit in
        // the 43.
        std::vector<std::string> command_line;  // the option and its value, or nothing
        int status;
        std::string output;
        // Empty unless a case says otherwise, so the cases without a warning also check that none
        // is printed.
        std::string err = "";
    } cases[] = {
        {"no interpreter: the quoted target first, no retry",
         metadata_bytes(no_interpreter),
         typical_image,
         {"--command-line", typical_command_line},
         0,
         stages_2_to_4 + "command line:   \u27e8\"C:\\p\\node_modules\\tool\\cli.js\" --fix "
                         "a.js\u27e9, 43 units "
                         "with the NUL\n"},
        {"no node_modules prefix",
         metadata_bytes(outside),
         typical_image,
         {"--command-line", typical_command_line},
         0,
         stages_2_to_4 +
             "command line:   \u27e8\"tool\\cli.js\" --fix a.js\u27e9, 25 units with the NUL\n"},
        {"an interpreter that is not node gets no retry",
         metadata_bytes(shell),
         typical_image,
         {"--command-line", typical_command_line},
         0,
         stages_2_to_4 +
             "command line:   \u27e8sh \"C:\\p\\node_modules\\tool\\cli.sh\" --fix a.js\u27e9, 46 "
             "units with the NUL\n"},
        {"node and runtime: the retry comes first",
         metadata_bytes(node_and_runtime),
         typical_image,
         {},
         0,
         "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
         "argument tail:  \u27e8\u27e9\n"
         "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
         "command line:   \u27e8node \"C:\\p\\node_modules\\x.js\"\u27e9, 30 units with the NUL\n"
         "pel retry:      \u27e8pel \"C:\\p\\node_modules\\x.js\"\u27e9, 29 units with the NUL\n"},
        {"a tab ends no program name and shows escaped",
         metadata_bytes(shell),
         typical_image,
         {"--command-line", "tool\t \"a b\"\tc"},
         0,
         "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
         "argument tail:  \u27e8 \"a b\"\\u{0009}c\u27e9\n"
         "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
         "command line:   \u27e8sh \"C:\\p\\node_modules\\tool\\cli.sh\" \"a b\"\\u{0009}c\u27e9, "
         "43 "
         "units with the NUL\n"},
        {"no node_modules directory is found before the file is decoded",
         "not bin metadata",
         "C:\\tool.exe",
         {"--command-line", "tool x"},
         1,
         "nt path:        \u27e8\\??\\C:\\tool.pelx\u27e9\n"
         "argument tail:  \u27e8 x\u27e9\n"
         "refused:        node_modules_dir_not_found at stage 4 (node_modules_dir_of)\n"
         "message:        could not find node_modules path\n"},
        {"an image path of two units",
         metadata_bytes(typical_spec()),
         "C:",
         {},
         1,
         "refused:        metadata_open_failed at stage 2 (open_bin_metadata)\n"
         "message:        could not open bin metadata file\n",
         "pelx explain: warning: --image does not end in .exe; the shim replaces the last three "
         "characters of its image path with pelx all the same\n"},
        {"a corrupt file",
         with_unit(metadata_bytes(typical_spec()), 22, 0xAA36),
         typical_image,
         {"--command-line", typical_command_line},
         1,
         stages_2_to_4 + refused_invalid_at_decode +
             "broken rule:    2: last unit 0xAA36 lacks the magic 0xAB3\n"},
        {"a cmd metacharacter for a .bat target",
         metadata_bytes(batch),
         typical_image,
         {"--command-line", "tool a&b"},
         1,
         "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
         "argument tail:  \u27e8 a&b\u27e9\n"
         "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
         "refused:        unsafe_cmd_argument at stage 6 (build_command_line)\n"
         "message:        cannot pass an argument containing % & | < > ^ to a .cmd or .bat file\n"},
        {"an image path with forward slashes",
         metadata_bytes(typical_spec()),
         "C:/p/node_modules/X/tool.exe",
         {},
         1,
         "nt path:        \u27e8\\??\\C:/p/node_modules/X/tool.pelx\u27e9\n"
         "argument tail:  \u27e8\u27e9\n"
         "refused:        node_modules_dir_not_found at stage 4 (node_modules_dir_of)\n"
         "message:        could not find node_modules path\n",
         "pelx explain: warning: --image holds forward slashes; the shim sees its image path as "
         "Windows gives it, with backslashes, such as C:\\p\\node_modules\\.bin\\tool.exe\n"},
        {"a Linux path without .exe",
         metadata_bytes(typical_spec()),
         "/p/node_modules/X/tool",
         {},
         1,
         "nt path:        \u27e8\\??\\/p/node_modules/X/tpelx\u27e9\n"
         "argument tail:  \u27e8\u27e9\n"
         "refused:        node_modules_dir_not_found at stage 4 (node_modules_dir_of)\n"
         "message:        could not find node_modules path\n",
         "pelx explain: warning: --image looks like a Linux path; the shim sees its image path "
         "as Windows gives it, such as C:\\p\\node_modules\\.bin\\tool.exe (under Wine, Z: "
         "and the path with backslashes)\n"
         "pelx explain: warning: --image does not end in .exe; the shim replaces the last three "
         "characters of its image path with pelx all the same, and opens "
         "\\??\\/p/node_modules/X/tpelx\n"},
        {"a Windows path without .exe",
         metadata_bytes(typical_spec()),
         "C:\\p\\node_modules\\X\\tool",
         {},
         0,
         "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tpelx\u27e9\n"
         "argument tail:  \u27e8\u27e9\n"
         "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
         "command line:   \u27e8node \"C:\\p\\node_modules\\tool\\cli.js\"\u27e9, 37 units with "
         "the NUL\n"
         "pel retry:      \u27e8pel \"C:\\p\\node_modules\\tool\\cli.js\"\u27e9, 36 units with the "
         "NUL\n",
         "pelx explain: warning: --image does not end in .exe; the shim replaces the last three "
         "characters of its image path with pelx all the same, and opens "
         "\\??\\C:\\p\\node_modules\\X\\tpelx\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        put_file(directory / "tool.pelx", c.bytes);
        std::vector<std::string> words = {"explain", directory / "tool.pelx", "--image", c.image};
        // Appends either both words or neither, so that a case can leave the option out altogether
        // and not pass it an empty value.
        words.insert(words.end(), c.command_line.begin(), c.command_line.end());
        PelxResult result = run_cli(words);
        // A warning alone doesn't change the status: the Windows path without .exe is warned about
        // and still gives 0.
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, c.err);
    }
}

// Checks both sides of the limit on the image path, which is set by the longer NT path made from
// it. The two runs fail at different stages, and that difference is what shows that the longer
// path was turned away at opening.
TEST(PelxExplain, LongestImagePathIsOpenedAndOneMoreIsNot) {
    TempDir directory;
    put_file(directory / "tool.pelx", metadata_bytes(typical_spec()));
    // Gives a path of exactly the asked length: 3 units for C:\, 11 for the tail and the rest
    // filled with a. It needs at least 14 units, as the subtraction is unsigned and would wrap
    // below that.
    auto image_of = [](size_t units) {
        std::string tail = "\\X\\tool.exe";
        return "C:\\" + std::string(units - 3 - tail.size(), 'a') + tail;
    };
    // 32,762 units give a 32,767-unit NT path, which opens; the node_modules
    // directory is then too long for the command line.
    PelxResult longest = run_cli({"explain", directory / "tool.pelx", "--image", image_of(32762)});
    // The NT path has 4 units more in front and 1 more at the end, as pelx is longer than exe:
    // 32762 + 5 = 32767. Status 1 comes from a later stage, so the checks below look at what was
    // printed before it.
    EXPECT_EQ(longest.status, 1);
    EXPECT_NE(longest.out.find("nt path:        \u27e8\\??\\C:\\"), std::string::npos);
    // Finds the end of the NT path and the two labels after it, which proves that stages 2 to 4
    // succeeded without writing out a path of over 32,000 units.
    EXPECT_NE(longest.out.find("\\X\\tool.pelx\u27e9\nargument tail:  \u27e8\u27e9\nnode_modules:"),
              std::string::npos);
    // The directory takes 32762 units less the 10 of X\tool.exe, which is 32752. With 5 for "node
    // ", 11 for the target, two quotes and the NUL that makes 32771.
    EXPECT_EQ(longest.out.substr(longest.out.find("refused:")),
              "refused:        metadata_out_of_bounds at stage 6 (build_command_line)\n"
              "message:        bin metadata is corrupt (bounds)\n"
              "broken rule:    7: the child's command line would take 32771 units with the NUL; "
              "a Windows command line holds 32768\n");

    PelxResult too_long = run_cli({"explain", directory / "tool.pelx", "--image", image_of(32763)});
    EXPECT_EQ(too_long.status, 1);
    // One unit more gives an NT path of 32768 units. The output has no NT path line, as the shim
    // stops before it has one.
    EXPECT_EQ(too_long.out,
              "refused:        metadata_open_failed at stage 2 (open_bin_metadata)\n"
              "message:        could not open bin metadata file\n");
}

// Gives write a bad request and checks three things: the status, the whole message, and that the
// directory lists the same names as before with the plain files' contents unchanged. A temporary
// file left behind would fail the listing.
TEST(PelxWrite, EachRefusalSaysWhyAndTouchesNothing) {
    const std::string refused = "refusing to write ", cannot = "cannot write ";
    const std::string no_launch_can_start =
        ", which no Windows file name can hold, so the shim could start nothing";
    // The cases also fix which check comes first. A target of 32768 units makes a file of 32768 *
    // 2 + 6 = 65542 bytes and fails on size; one of 32765 makes 65536 bytes, passes that check and
    // fails on the command line.
    struct Case {
        const char* name;
        // A "." stands for the directory itself. Without --force it is refused for its name, with
        // status 1. With --force the name is let through and the attempt fails because it is a
        // directory, with status 2.
        std::string file;  // in the test's directory
        std::vector<std::string> options;
        // 1 goes with "refusing to write", where the request breaks a rule of the format or the
        // shim, and 2 with "cannot write", where the file system stands in the way.
        int status;
        std::string how;  // refused or cannot
        std::string why;  // after FILE's path and ": "; "{}" stands for the directory
        // What the directory holds before; a name ending in / is a directory,
        // one ending in @ a symbolic link to tool.pelx.
        std::vector<std::string> before = {};
    } cases[] = {
        {"--node with another interpreter",
         "tool.pelx",
         {"--target", "x", "--interpreter", "python", "--node"},
         1,
         refused,
         "--node needs an interpreter that begins with \"node\""},
        {"--node without an interpreter",
         "tool.pelx",
         {"--target", "x", "--node"},
         1,
         refused,
         "--node needs --interpreter"},
        {"--runtime without an interpreter",
         "tool.pelx",
         {"--target", "x", "--runtime"},
         1,
         refused,
         "--runtime needs --interpreter"},
        {"both without an interpreter",
         "tool.pelx",
         {"--target", "x", "--node", "--runtime"},
         1,
         refused,
         "--node and --runtime need --interpreter"},
        {"an empty interpreter",
         "tool.pelx",
         {"--target", "x", "--interpreter", ""},
         1,
         refused,
         "the interpreter is empty"},
        {"over 65540 bytes",
         "tool.pelx",
         {"--target", std::string(32768, 'a')},
         1,
         refused,
         "the file would be 65542 bytes; the shim reads at most 65540"},
        {"a command line that can never fit",
         "tool.pelx",
         {"--target", std::string(32765, 'a')},
         1,
         refused,
         "the shim would refuse it at every launch: build_command_line fails with "
         "metadata_out_of_bounds (\"bin metadata is corrupt (bounds)\")"},
        {"the shim's own image",
         "tool.exe",
         {"--target", "tool\\cli.js"},
         1,
         refused,
         "its name does not end in .pelx, as a bin metadata file's does (the shim's own name "
         "with pelx for its exe); --force writes it all the same",
         {"tool.exe"}},
        {"the current directory",
         ".",
         {"--target", "x"},
         1,
         refused,
         "its name does not end in .pelx, as a bin metadata file's does (the shim's own name "
         "with pelx for its exe); --force writes it all the same"},
        {"a double quote in the target",
         "tool.pelx",
         {"--target", "a\"b.js"},
         1,
         refused,
         "the target holds a double quote; the shim puts the target between double quotes, so "
         "the child would read the path as ending there"},
        {"an empty target",
         "tool.pelx",
         {"--target", ""},
         1,
         refused,
         "the target is empty, so the child's command line would name the node_modules "
         "directory, whose last backslash escapes the closing quote"},
        {"an empty target outside node_modules",
         "tool.pelx",
         {"--target", "", "--no-prefix"},
         1,
         refused,
         "the target is empty, so the child's command line would begin with an empty program "
         "name"},
        {"a target that ends in a backslash",
         "tool.pelx",
         {"--target", "tool\\"},
         1,
         refused,
         "the target ends in a backslash, which escapes the closing quote that the shim puts "
         "after it"},
        {"a line feed in the target",
         "tool.pelx",
         {"--target", "a\nb.js"},
         1,
         refused,
         "the target holds the control character U+000A" + no_launch_can_start},
        {"an escape in the interpreter",
         "tool.pelx",
         {"--target", "x", "--interpreter", "no\x1b[1mde"},
         1,
         refused,
         "the interpreter holds the control character U+001B" + no_launch_can_start},
        {"an unpaired quote in the interpreter",
         "tool.pelx",
         {"--target", "x", "--interpreter", "\"C:\\Program Files\\node"},
         1,
         refused,
         "the interpreter holds an odd number of double quotes; the one left open would pair "
         "with the target's opening quote"},
        {"a directory that does not exist",
         "missing/tool.pelx",
         {"--target", "x"},
         2,
         cannot,
         "the directory {}/missing does not exist (--parents makes it)"},
        {"a directory with --force",
         ".",
         {"--target", "x", "--force"},
         2,
         cannot,
         "it is a directory"},
        {"a directory named like bin metadata",
         "dir.pelx",
         {"--target", "x"},
         2,
         cannot,
         "it is a directory",
         {"dir.pelx/"}},
        {"a symbolic link",
         "link.pelx",
         {"--target", "x"},
         2,
         cannot,
         "it is a symbolic link; pelx renames a new file into place, which would replace the "
         "link, not the file it names: give that file's path",
         {"link.pelx@", "tool.pelx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir directory;
        for (const std::string& entry : c.before) {
            // Drops the marker at the end, so it is only of use for directories and links. A plain
            // file has no marker and is made under the full entry below.
            std::string name = entry.substr(0, entry.size() - 1);
            if (entry.back() == '/') {
                std::filesystem::create_directory(directory / name);
            } else if (entry.back() == '@') {
                // The link's target is relative and so is looked up beside the link. It may be
                // made before tool.pelx exists, as a link doesn't need its target.
                std::filesystem::create_symlink("tool.pelx", directory / name);
            } else {
                put_file(directory / entry, "before");
            }
        }
        // Taken after the setup and before the run, so the comparison below sees only what the
        // command did.
        std::vector<std::string> listed_before = directory.entries();
        std::string file = directory / c.file;
        std::vector<std::string> words = {"write", file};
        words.insert(words.end(), c.options.begin(), c.options.end());
        PelxResult result = run_cli(words);
        std::string why = c.why;
        if (size_t at = why.find("{}"); at != std::string::npos) {
            // Fills in the path of the temporary directory, which isn't known when the table is
            // built. Two is the length of "{}", and just the first one is replaced.
            why.replace(at, 2, directory.path.string());
        }
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "pelx write: " + c.how + file + ": " + why + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(directory.entries(), listed_before);
        for (const std::string& entry : c.before) {
            if (entry.back() != '/' && entry.back() != '@') {
                // For the link's case this also proves that nothing was written through the link
                // to tool.pelx.
                EXPECT_EQ(file_bytes(directory / entry), "before");
            }
        }
    }
}

// Here the old file is real metadata, and the refusal comes from options that contradict each
// other: --node with sh. The old bytes must survive and no second file may appear beside them.
TEST(PelxWrite, ARefusedWriteLeavesTheOldFileAsItWas) {
    TempDir directory;
    std::string file = directory / "tool.pelx";
    std::string old = metadata_bytes(typical_spec());
    put_file(file, old);
    EXPECT_EQ(run_cli({"write", file, "--target", "x", "--interpreter", "sh", "--node"}).status, 1);
    EXPECT_EQ(file_bytes(file), old);
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
}

// Tries the longest target that is accepted and one unit more, with and without the prefix.
TEST(PelxWrite, TheLongestTargetIsTheLongestCommandLine) {
    // Of 32,768 units, the shortest command line of a file without an
    // interpreter spends two on the quote and the NUL, and one on the
    // shortest node_modules directory unless the prefix is off.
    struct Case {
        // With the prefix, a one-unit directory, two quotes, the NUL and 32764 units of target
        // make exactly 32768. Without it the target can have 32765. The largest target here makes
        // a file of 32766 * 2 + 6 = 65538 bytes, still under 65540, so it is the command line and
        // not the file size that refuses it.
        size_t target_units;
        bool no_prefix;
        int status;
    } cases[] = {{32764, false, 0}, {32765, false, 1}, {32765, true, 0}, {32766, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.target_units) + (c.no_prefix ? " without the prefix" : ""));
        TempDir directory;
        std::string file = directory / "tool.pelx";
        std::vector<std::string> words = {"write", file, "--target",
                                          std::string(c.target_units, 'a')};
        if (c.no_prefix) words.push_back("--no-prefix");
        EXPECT_EQ(run_cli(words).status, c.status);
        if (c.status == 0) {
            // Reads the file back, so a file that write accepts and show would refuse is caught at
            // the very limit.
            EXPECT_EQ(run_cli({"show", file}).status, 0);
        }
        // A refused write must leave no file at all, not even an empty or partial one.
        EXPECT_EQ(directory.entries().size(), c.status == 0 ? 1u : 0u);
    }
}

// Covers mistakes in the words themselves and files that can't be read. Each must give status 2,
// the exact message and an empty standard output, so a script doesn't take an error for a result.
TEST(PelxUsage, BadUsageSaysWhatIsWrongAndGivesStatusTwo) {
    TempDir directory;
    std::string file = directory / "tool.pelx";
    struct Case {
        // The file is never made, so the explain cases can only pass if their options are checked
        // before it is read; otherwise they would report a missing file, as show does here. The
        // limit of 32767 units is tried with 32768, one too many.
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"frob"}, "pelx: unknown command 'frob'\nRun 'pelx --help' for usage.\n"},
        {{"--bogus"},
         "pelx: unknown option '--bogus'; a command comes first: write, show, explain, link or "
         "help\nRun 'pelx --help' for usage.\n"},
        {{"write", file}, "pelx write: --target is required\nRun 'pelx write --help' for usage.\n"},
        {{"write", "--target", "x"},
         "pelx write: FILE is required\nRun 'pelx write --help' for usage.\n"},
        {{"write", file, "--target"},
         "pelx write: --target: 1 required PATH missing\nRun 'pelx write --help' for usage.\n"},
        {{"write", file, "--target", "a", "--target=b"},
         "pelx write: --target: At Most 1 required but received 2\nRun 'pelx write --help' for "
         "usage.\n"},
        {{"write", file, "--target", "a", "--bogus"},
         "pelx write: The following argument was not expected: --bogus\nRun 'pelx write --help' "
         "for usage.\n"},
        {{"write", file, "--target", "a", "--node=yes"},
         "pelx write: --node is a flag and takes no value\nRun 'pelx write --help' for "
         "usage.\n"},
        {{"write", file, "--target", "\xff"},
         "pelx write: --target: is not valid UTF-8\nRun 'pelx write --help' for usage.\n"},
        {{"write", file, "--target", "\xed\xa0\x80"},  // a surrogate, encoded
         "pelx write: --target: is not valid UTF-8\nRun 'pelx write --help' for usage.\n"},
        {{"show", file, "other"},
         "pelx show: The following argument was not expected: other\nRun 'pelx show --help' for "
         "usage.\n"},
        {{"show", file}, "pelx show: cannot read " + file + ": No such file or directory\n"},
        {{"show", directory.path.string()},
         "pelx show: cannot read " + directory.path.string() + ": it is a directory\n"},
        {{"write", "", "--target", "x"},
         "pelx write: FILE: is empty; give the path of the .pelx file to write\n"
         "Run 'pelx write --help' for usage.\n"},
        {{"explain", file, "--image", ""},
         "pelx explain: --image: is empty; give the shim's image path, e.g. "
         "'C:\\p\\node_modules\\.bin\\tool.exe'\nRun 'pelx explain --help' for usage.\n"},
        {{"help", "frob"},
         "pelx help: COMMAND: unknown command 'frob'; the commands are write, show, explain, link\n"
         "Run 'pelx help --help' for usage.\n"},
        {{"explain", file},
         "pelx explain: --image is required\nRun 'pelx explain --help' for usage.\n"},
        {{"explain", file, "--image", std::string(32768, 'a')},
         "pelx explain: --image: holds at most 32767 UTF-16 units\n"
         "Run 'pelx explain --help' for usage.\n"},
        {{"explain", file, "--image", "C:\\p\\node_modules\\X\\tool.exe", "--command-line",
          std::string(32768, 'a')},
         "pelx explain: --command-line: holds at most 32767 UTF-16 units\n"
         "Run 'pelx explain --help' for usage.\n"},
    };
    for (const Case& c : cases) {
        // The expected message names the case in a failure, as these cases have no name of their
        // own.
        SCOPED_TRACE(c.err);
        PelxResult result = run_cli(c.words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        // Several cases are write commands with a usable file path, so an empty directory proves
        // that the usage was checked before anything was created.
        EXPECT_EQ(directory.entries(), std::vector<std::string>{});
    }
}

// A name given to write, show, explain or link, or a word pelx does not know,
// reaches each line of their results, warnings and errors escaped.
TEST(PelxUsage, EveryCommandShowsANameItWasGivenEscaped) {
    // The names hold control sequences, a direction override and a byte that isn't UTF-8. Printed
    // raw, they could clear the screen, retitle the terminal or reorder the message. They are
    // escaped by the same rules as the texts in show, and a stray byte is shown as \x{FF}.
    struct Case {
        const char* name;
        // The target with an escape character is split into two literals, because a hex escape
        // takes in every hex digit that follows: "\x1bb" would be read as one value and not as the
        // character and a b.
        std::vector<std::string> words;
        int status;
        // The 14 bytes are 8 for a.js and 6 for the rest. In explain's case the last three
        // characters of the image, [2J, are replaced by pelx, so the escape character is what
        // remains in front of it. Its 7 units are a.js, two quotes and the NUL.
        std::string out;
        std::string err;
    } cases[] = {
        {"write's result",
         {"write", "\x1b[2Jx.pelx", "--target", "a.js"},
         0,
         "wrote \\u{001B}[2Jx.pelx, 14 bytes\n",
         ""},
        {"write's refusal",
         {"write", "x\tb.pelx", "--target",
          "a\x1b"
          "b"},
         1,
         "",
         "pelx write: refusing to write x\\u{0009}b.pelx: the target holds the control "
         "character U+001B, which no Windows file name can hold, so the shim could start "
         "nothing\n"},
        {"write's failure",
         {"write", "no\u202edir/x.pelx", "--target", "a.js"},
         2,
         "",
         "pelx write: cannot write no\\u{202E}dir/x.pelx: the directory no\\u{202E}dir does not "
         "exist (--parents makes it)\n"},
        {"show's failure",
         {"show", "gone\x1b]0;t\x07.pelx"},
         2,
         "",
         "pelx show: cannot read gone\\u{001B}]0;t\\u{0007}.pelx: No such file or directory\n"},
        {"a byte that is no UTF-8",
         {"show", "\xff.pelx"},
         2,
         "",
         "pelx show: cannot read \\x{FF}.pelx: No such file or directory\n"},
        {"a name that would read as that byte",
         {"show", "a\\x{FF}b.pelx"},
         2,
         "",
         "pelx show: cannot read a\\u{005C}x{FF}b.pelx: No such file or directory\n"},
        {"the last C1 control",
         {"show", "a\u009Fb.pelx"},
         2,
         "",
         "pelx show: cannot read a\\u{009F}b.pelx: No such file or directory\n"},
        {"explain's failure",
         {"explain", "\r.pelx", "--image", typical_image},
         2,
         "",
         "pelx explain: cannot read \\u{000D}.pelx: No such file or directory\n"},
        {"explain's warning and results",
         {"explain", "x.pelx", "--image", "C:\\p\\t\x1b[2J"},
         0,
         "nt path:        \u27e8\\??\\C:\\p\\t\\u{001B}pelx\u27e9\n"
         "argument tail:  \u27e8\u27e9\n"
         "node_modules:   \u27e8C:\\\u27e9\n"
         "command line:   \u27e8\"a.js\"\u27e9, 7 units with the NUL\n",
         "pelx explain: warning: --image does not end in .exe; the shim replaces the last three "
         "characters of its image path with pelx all the same, and opens "
         "\\??\\C:\\p\\t\\u{001B}pelx\n"},
        {"link's failure",
         {"link", "n\x1bm", "--shim", "s.exe"},
         2,
         "",
         "pelx link: n\\u{001B}m is no directory\n"},
        {"an unknown command",
         {"\x1b[2J"},
         2,
         "",
         "pelx: unknown command '\\u{001B}[2J'\nRun 'pelx --help' for usage.\n"},
    };
    // One directory serves all the cases, which works because the single file that gets written
    // has a name that no other case uses.
    TempDir directory;
    MetadataSpec spec;
    spec.target = u"a.js";
    // Keeps the directory out of explain's command line, which is then just the quoted target.
    spec.no_node_modules_prefix = true;
    put_file(directory / "x.pelx", metadata_bytes(spec));
    // Gives link a --shim file that exists, so that its case is about the name of the missing
    // directory.
    put_file(directory / "s.exe", "MZ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The names are relative and have to be found in this directory, so the command is given
        // it to run in. That keeps the temporary path out of the messages, which can then be
        // compared in full.
        PelxResult result = run_binary(directory, c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// Help that was asked for is a result: it goes to standard output with status 0. The test also
// fixes the passages that other people's scripts and readers depend on, the exit statuses and the
// shim's stages.
TEST(PelxUsage, HelpGoesToStandardOutput) {
    TempDir directory;
    struct Case {
        // One case is a complete write command followed by -h. Help must win there, and the check
        // of the directory after the loop proves that nothing was written.
        std::vector<std::string> words;
        std::string usage_line;
    } cases[] = {
        {{"--help"}, "Usage: pelx [OPTIONS] SUBCOMMAND\n"},
        {{"-h"}, "Usage: pelx [OPTIONS] SUBCOMMAND\n"},
        {{"write", "--help"}, "Usage: pelx write [OPTIONS] FILE\n"},
        {{"write", directory / "tool.pelx", "--target", "x", "-h"},
         "Usage: pelx write [OPTIONS] FILE\n"},
        {{"show", "--help"}, "Usage: pelx show [OPTIONS] FILE\n"},
        {{"explain", "--help"}, "Usage: pelx explain [OPTIONS] FILE\n"},
        {{"link", "--help"}, "Usage: pelx link [OPTIONS] [DIR]\n"},
        {{"help", "link"}, "Usage: pelx link [OPTIONS] [DIR]\n"},
        {{"help"}, "Usage: pelx [OPTIONS] SUBCOMMAND\n"},
        {{"help", "write"}, "Usage: pelx write [OPTIONS] FILE\n"},
        {{"help", "explain"}, "Usage: pelx explain [OPTIONS] FILE\n"},
        {{"--version"},
         "pelx " PELX_VERSION "\nreports name the install host " PEL_INSTALL_HOST
         " and the issues address " PEL_ISSUES_URL "\n"},
    };
    for (const Case& c : cases) {
        // Needs at least one word in each case, which is why the run without any words is tested
        // by itself at the end.
        SCOPED_TRACE(c.words[0]);
        PelxResult result = run_cli(c.words);
        EXPECT_EQ(result.status, 0);
        // Looks for the usage line only, so the rest of a help text can change without touching
        // this table.
        EXPECT_NE(result.out.find(c.usage_line), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(directory.entries(), std::vector<std::string>{});
    EXPECT_NE(run_cli({"--help"})
                  .out.find("Exit status:\n  0  done\n  1  the shim would refuse the file; with "
                            "link --strict, a command not linked\n  2  bad usage, or a file or "
                            "directory that cannot be read, written or removed\n"),
              std::string::npos);
    // link's own meaning of each status, for a hook: a command not linked is 0.
    EXPECT_NE(run_cli({"help", "link"})
                  .out.find("Exit status:\n  0  DIR read and every write or removal done, also "
                            "with commands not linked\n  1  with --strict, a command refused, "
                            "skipped or in conflict\n  2  bad usage, DIR unreadable, or a file "
                            "that cannot be written or removed\n"),
              std::string::npos);
    // Where a help cites the shim's stages, it lists them by number and name.
    for (const char* command : {"show", "explain"}) {
        // The stages are searched with their line breaks, so a rewrapped help text fails here even
        // if its words are the same.
        EXPECT_NE(run_cli({"help", command})
                      .out.find("The shim's stages, as its failures cite them: 1 "
                                "read_startup_context,\n2 open_bin_metadata, 3 skip_program_name, "
                                "4 node_modules_dir_of,\n5 read_bin_metadata and "
                                "decode_bin_metadata, 6 build_command_line,\n7 launch_child."),
                  std::string::npos)
            << command;
    }
    // The two ways to ask for the main help must give the same text, down to the byte.
    EXPECT_EQ(run_cli({"help"}).out, run_cli({"--help"}).out);
    PelxResult bare = run_cli({});
    EXPECT_EQ(bare.status, 2);
    // Without a command the same help text is printed, but as an error: on standard error and with
    // status 2, so a script that lost its arguments doesn't appear to succeed.
    EXPECT_EQ(bare.err, run_cli({"--help"}).out);
}
