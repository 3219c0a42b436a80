// pelx show: what it prints and gives back for files made by the writer, or
// by the writer and one changed unit.

#include <gtest/gtest.h>

#include "build_constants.h"
#include "pelx_fixture.h"

namespace {

// The two lines `show` prints after the size when decoding ends in metadata_out_of_bounds. No
// target, interpreter or flags line is expected with them, since a file that fails at stage 5 has
// no decoded values to print. The cases below append the broken rule to it.
const std::string refused_bounds_at_decode =
    "refused:        metadata_out_of_bounds at stage 5 (decode_bin_metadata)\n"
    "message:        bin metadata is corrupt (bounds)\n";

}  // namespace

// Each target goes through metadata_bytes into a file, which is then shown twice, as text and as
// JSON. The assertions look at the target alone and leave the exit status open, because the other
// lines and the size vary from case to case.
TEST(PelxShow, TextsAreShownUnitForUnit) {
    // Files the writer makes, some of which pelx write refuses (no launch
    // could use their targets), shown as the shim holds them.
    using namespace std::string_literals;
    struct Case {
        const char* name;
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
        // All cases run through the same assertions, so the trace is what tells in a failure which
        // case it was.
        SCOPED_TRACE(c.name);
        TempDir directory;
        std::string file = directory / "tool.pelx";
        MetadataSpec spec;
        spec.target = c.target;
        put_file(file, metadata_bytes(spec));
        PelxResult text = run_cli({"show", file});
        // The text after the closing bracket is part of the search, so a target with extra
        // characters at its end does not match.
        EXPECT_NE(text.out.find("target:         " + c.shown + " and its closing quote\n"),
                  std::string::npos)
            << text.out;
        PelxResult json = run_cli({"show", file, "--json"});
        // The commas on both sides pin the whole member: the key must follow another member, and
        // the value must end where c.json ends.
        EXPECT_NE(json.out.find(",\"target\":" + c.json + ","), std::string::npos) << json.out;
    }
}

// Text output names the exact unit, D800, whereas JSON puts U+FFFD in its place, so two targets
// that differ in a lone surrogate alone can look the same in JSON. Such a file is still accepted,
// hence status 0.
TEST(PelxShow, ALoneSurrogateIsShownEscapedAndBecomesTheReplacementInJson) {
    TempDir directory;
    MetadataSpec spec;
    spec.target = {u'a', static_cast<char16_t>(0xD800), u'b'};
    put_file(directory / "tool.pelx", metadata_bytes(spec));
    PelxResult text = run_cli({"show", directory / "tool.pelx"});
    EXPECT_NE(text.out.find("target:         \u27e8a\\u{D800}b\u27e9"), std::string::npos)
        << text.out;
    // Here the option comes before the file name and in the test above after it; both orders have
    // to work.
    PelxResult json = run_cli({"show", "--json", directory / "tool.pelx"});
    EXPECT_EQ(json.status, 0);
    EXPECT_NE(json.out.find(",\"target\":\"a\\ufffdb\","), std::string::npos) << json.out;
}

// The sizes follow from the layout. With an interpreter a file takes target + interpreter text + 7
// units: x.js and "pel " give 4 + 4 + 7 = 15 units, 30 bytes. Without one there are no length
// fields, and it takes target + 3 units: x gives 4 units, 8 bytes.
TEST(PelxShow, PrintsEachLayoutByName) {
    struct Case {
        const char* name;
        // The interpreter is given here without a trailing space, yet the output shows "pel " with
        // one: the space is stored in the file and counts towards its size.
        MetadataSpec spec;
        // The last hex digit of the flags is the sum of the named bits: has_interpreter is 4,
        // interpreter_is_node 2, interpreter_is_runtime 1 and no_node_modules_prefix 8, so 0xAB36
        // is 0xAB30 + 4 + 2.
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
        // The whole output is compared, so a change in wording, column width or line order fails
        // here.
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
    }
}

// A refusal is a result of `show`, not an error in running it: the report goes to standard output,
// standard error stays empty, and the status is 1. A file refused at stage 5 gets no decoded
// lines; one refused at stage 6 has been decoded, so its target, interpreter and flags come before
// the failure.
TEST(PelxShow, CorruptFilesGetTheShimsFailureAndStatusOne) {
    const std::string typical = metadata_bytes(typical_spec());  // 23 units; see the layout
    // Indexes of 16-bit units, not bytes. The target fills units 0 to 10, the quote is unit 11
    // (byte 22), and the interpreter text is units 13 to 17. Each length takes two units, low half
    // first, so setting unit 19 to 1 turns 22 into 65536 + 22 = 65558. These indexes hold for
    // typical_spec() alone and must move if its target or interpreter changes length.
    constexpr size_t quote = 11, target_length = 18, interpreter_length = 20, flags = 22;
    // A target of 32765 units decodes, but no command line can hold it.
    MetadataSpec longest;
    longest.target = std::u16string(32764, u'a');
    // Puts one more unit, a little-endian 'a', in front of the 32764 already there. That yields a
    // valid file because without an interpreter no target length is stored; it follows from the
    // size: 65536 bytes are 32768 units, less 3 leaves 32765. The NUL is added as a counted
    // string, since a literal would lose it.
    const std::string never_fits = "a" + std::string(1, '\0') + metadata_bytes(longest);

    struct Case {
        const char* name;
        // Holds raw file contents, NUL bytes included, so a literal with such bytes needs an
        // explicit count, as the one for the flags alone has.
        std::string bytes;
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
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, "");
    }
}

// Since decoding failed, the members for the decoded values are present but null. Unlike the text
// form, JSON also carries the full multi-line error report, with its line feeds escaped.
TEST(PelxShow, JsonOfARefusedFileCarriesTheWholeReport) {
    TempDir directory;
    // Unit 20 is the low half of the interpreter length. The text really takes 46 - 22 - 14 = 10
    // bytes, so a stored 12 breaks rule 3.
    put_file(directory / "tool.pelx", with_unit(metadata_bytes(typical_spec()), 20, 12));
    PelxResult result = run_cli({"show", "--json", directory / "tool.pelx"});
    EXPECT_EQ(result.status, 1);
    // An exact match also fixes the order of the members and the single line feed at the end.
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
