// pelx explain: the command line and the retry a shim builds for a file, and
// where the shim stops for one it refuses.

#include <gtest/gtest.h>

#include "pelx_fixture.h"

namespace {

// Runs the built pelx through run_cli and compares its exit status, standard output and warnings
// with exact text. Each run first writes a metadata file into a fresh TempDir and passes that
// file's path as the argument of explain. The --image value is only text that the paths are worked
// out from, so no file has to exist there. The expected output grows stage by stage: a refusal
// keeps the lines of the stages that passed and then names the stage that stopped. The three tests
// cover the typical run in both output forms, a table of layouts and refusals, and the length
// limits.
const std::string typical_command_line = "tool --fix a.js";

}  // namespace

TEST(PelxExplain, TypicalRunGivesThe48UnitCommandLineAndThePelRetry) {
    TempDir directory;
    put_file(directory / "tool.pelx", metadata_bytes(typical_spec()));
    // Both paths handed to run_cli have to be absolute, because run_binary changes to a scratch
    // directory before it starts pelx.
    PelxResult text = run_cli({"explain", directory / "tool.pelx", "--image", typical_image,
                               "--command-line", typical_command_line});
    EXPECT_EQ(text.status, 0);
    // The argument tail starts at the space after the program name and keeps it, which the
    // brackets make visible. The units add up as 5 for node and its space, 31 for the quoted
    // 29-unit target, 11 for the tail and 1 for the NUL, giving 48. The retry swaps node for pel,
    // one unit shorter, hence 47.
    EXPECT_EQ(text.out,
              "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
              "argument tail:  \u27e8 --fix a.js\u27e9\n"
              "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n"
              "command line:   \u27e8node \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js\u27e9, "
              "48 units with the NUL\n"
              "pel retry:      \u27e8pel \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js\u27e9, "
              "47 units with the NUL\n");

    // The same file and arguments as the text run, so both forms must report the same paths and
    // the same 48 and 47 units.
    PelxResult json = run_cli({"explain", directory / "tool.pelx", "--json", "--image",
                               typical_image, "--command-line", typical_command_line});
    EXPECT_EQ(json.status, 0);
    // The JSON has no brackets around values and doubles each backslash. An accepted file still
    // carries failure and rule, both as null.
    EXPECT_EQ(
        json.out,
        "{\"accepted\":true,\"nt_path\":\"\\\\??\\\\C:\\\\p\\\\node_modules\\\\X\\\\tool.pelx\","
        "\"argument_tail\":\" --fix a.js\",\"node_modules_dir\":\"C:\\\\p\\\\node_modules\\\\\","
        "\"command_line\":\"node \\\"C:\\\\p\\\\node_modules\\\\tool\\\\cli.js\\\" --fix a.js\","
        "\"command_line_units\":48,"
        "\"pel_retry\":\"pel \\\"C:\\\\p\\\\node_modules\\\\tool\\\\cli.js\\\" --fix a.js\","
        "\"pel_retry_units\":47,\"failure\":null,\"rule\":null}\n");
}

TEST(PelxExplain, EachLayoutAndWhereTheShimStops) {
    // Shared by the cases that combine typical_image with typical_command_line. A case that
    // changes either one spells these lines out, since the paths or the tail then differ.
    const std::string stages_2_to_4 =
        "nt path:        \u27e8\\??\\C:\\p\\node_modules\\X\\tool.pelx\u27e9\n"
        "argument tail:  \u27e8 --fix a.js\u27e9\n"
        "node_modules:   \u27e8C:\\p\\node_modules\\\u27e9\n";
    // The specs are filled by position, so a change in the member order of MetadataSpec would
    // alter what these cases test. With no interpreter the command line loses the 5 units of node
    // and its space: 48 becomes 43.
    MetadataSpec no_interpreter{u"tool\\cli.js", false, u"", false, false, false};
    // Differs from no_interpreter only in the last flag, and its case expects the bare target
    // without the directory in front: 13 quoted units, 11 of tail and the NUL make 25.
    MetadataSpec outside{u"tool\\cli.js", false, u"", false, false, true};
    MetadataSpec shell{u"tool\\cli.sh", true, u"sh", false, false, false};
    MetadataSpec node_and_runtime{u"x.js", true, u"node", true, true, false};
    // Valid metadata that decodes; its case is refused only at stage 6, because the target ends in
    // .bat and the argument holds an ampersand.
    MetadataSpec batch{u"tool\\x.bat", true, u"node", false, false, false};

    struct Case {
        const char* name;
        // The exact content of the file, so a case can also supply text that is no metadata or a
        // file with one unit replaced. In the corrupt case, unit 22 is the two bytes from offset
        // 44.
        std::string bytes;
        // The expected directory is the image path without its last two backslash-separated parts:
        // C:\p\node_modules\X\tool.exe gives C:\p\node_modules\. With one backslash, as in
        // C:\tool.exe, or with forward slashes only, stage 4 finds none.
        std::string image;
        std::vector<std::string> command_line;  // the option and its value, or nothing
        // 0 when a command line is built, even if a warning was printed, and 1 when the shim would
        // refuse.
        int status;
        std::string output;
        // Cases that leave this out require standard error to be empty. The .exe warning names the
        // path that would be opened only when there is one: tool becomes tpelx, as its last three
        // characters are replaced, but C: is too short for that and stops at stage 2.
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
        // Adds the case name to any failure below, since all cases share the same three checks.
        SCOPED_TRACE(c.name);
        TempDir directory;
        // The file is called tool.pelx whatever the image says. The case whose image leads to
        // tpelx is still accepted, because explain reads the file it was given.
        put_file(directory / "tool.pelx", c.bytes);
        std::vector<std::string> words = {"explain", directory / "tool.pelx", "--image", c.image};
        words.insert(words.end(), c.command_line.begin(), c.command_line.end());
        PelxResult result = run_cli(words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(PelxExplain, LongestImagePathIsOpenedAndOneMoreIsNot) {
    TempDir directory;
    put_file(directory / "tool.pelx", metadata_bytes(typical_spec()));
    // Builds an ASCII path of exactly the given number of units: 3 for the drive, 11 for the tail
    // and the letter a for the rest, so 32,762 takes 32,748 of them. The count must be at least
    // 14, or the unsigned subtraction wraps around.
    auto image_of = [](size_t units) {
        std::string tail = "\\X\\tool.exe";
        return "C:\\" + std::string(units - 3 - tail.size(), 'a') + tail;
    };
    // 32,762 units give a 32,767-unit NT path, which opens; the node_modules
    // directory is then too long for the command line.
    PelxResult longest = run_cli({"explain", directory / "tool.pelx", "--image", image_of(32762)});
    EXPECT_EQ(longest.status, 1);
    // Only the two ends of the path are checked, as the middle is a run of more than 32,000 equal
    // letters.
    EXPECT_NE(longest.out.find("nt path:        \u27e8\\??\\C:\\"), std::string::npos);
    EXPECT_NE(longest.out.find("\\X\\tool.pelx\u27e9\nargument tail:  \u27e8\u27e9\nnode_modules:"),
              std::string::npos);
    // The directory keeps 32,752 units once X\tool.exe is dropped. Adding 5 for node and its
    // space, 2 quotes, the 11-unit target and the NUL gives 32,771, three over the limit.
    EXPECT_EQ(longest.out.substr(longest.out.find("refused:")),
              "refused:        metadata_out_of_bounds at stage 6 (build_command_line)\n"
              "message:        bin metadata is corrupt (bounds)\n"
              "broken rule:    7: the child's command line would take 32771 units with the NUL; "
              "a Windows command line holds 32768\n");

    // One more unit makes the NT path 32,768 units: 32,763 less 3, plus 4 for pelx and 4 for the
    // prefix. It fails at stage 2, so not even the nt path line is printed.
    PelxResult too_long = run_cli({"explain", directory / "tool.pelx", "--image", image_of(32763)});
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.out,
              "refused:        metadata_open_failed at stage 2 (open_bin_metadata)\n"
              "message:        could not open bin metadata file\n");
}
