// pelx write: what it writes comes back through show, each refusal says why
// and touches nothing, and the longest target it takes.

#include <gtest/gtest.h>

#include "pelx_fixture.h"

// Drives the pelx command line through run_cli in fresh temporary directories and checks exit
// status, printed text and what is left on disk. The first test writes a file with each permitted
// set of options and compares the JSON that show prints with a string built from the same options.
// The second runs a table of bad inputs, where status 1 goes with "refusing to write" and status 2
// with "cannot write". The last two check that a refusal keeps an existing valid file, and probe
// both sides of the length limit with and without the prefix.
TEST(PelxWriteShow, EveryLayoutAndAllowedFlagCombinationComesBack) {
    // Indexed in step with set[] below, in the order in which show is expected to list the names,
    // so the two arrays must be changed together.
    const char* names[] = {"has_interpreter", "interpreter_is_node", "interpreter_is_runtime",
                           "no_node_modules_prefix"};
    int written = 0;
    // The counter's bits are this loop's own numbering, not the file's flag bits: the interpreter
    // is bit 0 here but 0x4 in the file.
    for (unsigned combination = 0; combination < 16; ++combination) {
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
        ASSERT_EQ(run_cli(words).status, 0);
        ++written;

        // Combination 11 (1 + 2 + 8) is interpreter, node and no prefix, so the value is 0xAB30 |
        // 0x4 | 0x2 | 0x8 = 0xAB3E.
        unsigned flags = 0xAB30 | (interpreter ? 0x4 : 0) | (node ? 0x2 : 0) | (runtime ? 0x1 : 0) |
                         (no_prefix ? 0x8 : 0);
        // Six characters such as 0xAB3E and the NUL take seven of the eight bytes.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", flags);
        std::string flag_names;
        bool set[] = {interpreter, node, runtime, no_prefix};
        for (int bit = 0; bit < 4; ++bit) {
            if (!set[bit]) continue;
            // The comma goes before each name but the first, so no flags at all gives an empty
            // JSON list.
            flag_names += std::string(flag_names.empty() ? "" : ",") + "\"" + names[bit] + "\"";
        }
        PelxResult shown = run_cli({"show", "--json", file});
        EXPECT_EQ(shown.status, 0);
        // The whole line is compared, so a new field or another field order in show's JSON fails
        // here. The 11 units of the target take 22 of the 28 bytes, and an interpreter adds 18, of
        // which "node " with its trailing space takes 10. The backslash is doubled once for C++
        // and once more for JSON.
        EXPECT_EQ(shown.out,
                  "{\"accepted\":true,\"size\":" + std::to_string(interpreter ? 46 : 28) +
                      ",\"target\":\"tool\\\\cli.js\",\"closing_quote\":true," +
                      "\"interpreter\":" + (interpreter ? "\"node \"" : "null") + ",\"flags\":\"" +
                      hex + "\",\"flag_names\":[" + flag_names +
                      "],\"failure\":null,\"rule\":null}\n");
    }
    // Guards the skip above: without an interpreter only the prefix varies (2 files), with one the
    // other three options vary freely (8 files).
    EXPECT_EQ(written, 10);
}

TEST(PelxWrite, EachRefusalSaysWhyAndTouchesNothing) {
    const std::string refused = "refusing to write ", cannot = "cannot write ";
    // Shared ending of the two control character messages, one for the target and one for the
    // interpreter.
    const std::string no_launch_can_start =
        ", which no Windows file name can hold, so the shim could start nothing";
    // The two rows for "." fix the order of the checks: without --force the name is refused with
    // status 1, and with --force the name passes but the directory still stops the write with
    // status 2.
    struct Case {
        const char* name;
        std::string file;  // in the test's directory
        std::vector<std::string> options;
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
            // Drops the marker character; a plain file has none, so its branch uses the full entry
            // instead.
            std::string name = entry.substr(0, entry.size() - 1);
            if (entry.back() == '/') {
                std::filesystem::create_directory(directory / name);
            } else if (entry.back() == '@') {
                // The link text is relative and so resolves inside the test's directory. The link
                // is made before tool.pelx, which works because a symbolic link may name a file
                // that does not exist yet.
                std::filesystem::create_symlink("tool.pelx", directory / name);
            } else {
                put_file(directory / entry, "before");
            }
        }
        // Taken after the setup and before the run, so that any name the run adds or removes shows
        // as a difference.
        std::vector<std::string> listed_before = directory.entries();
        std::string file = directory / c.file;
        std::vector<std::string> words = {"write", file};
        words.insert(words.end(), c.options.begin(), c.options.end());
        PelxResult result = run_cli(words);
        std::string why = c.why;
        // The temporary path is known only at run time, so the table holds a placeholder; only its
        // first occurrence is replaced.
        if (size_t at = why.find("{}"); at != std::string::npos) {
            why.replace(at, 2, directory.path.string());
        }
        EXPECT_EQ(result.status, c.status);
        // An exact match of all of standard error: c.how ends in a space, so the path follows it
        // directly.
        EXPECT_EQ(result.err, "pelx write: " + c.how + file + ": " + why + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(directory.entries(), listed_before);
        // The list of names would not show a file rewritten in place, so the bytes are compared
        // too. In the symbolic link case this also catches a write that went through the link into
        // tool.pelx.
        for (const std::string& entry : c.before) {
            if (entry.back() != '/' && entry.back() != '@') {
                EXPECT_EQ(file_bytes(directory / entry), "before");
            }
        }
    }
}

TEST(PelxWrite, ARefusedWriteLeavesTheOldFileAsItWas) {
    TempDir directory;
    std::string file = directory / "tool.pelx";
    // The old content is valid metadata, so the target path is one that a successful write would
    // replace.
    std::string old = metadata_bytes(typical_spec());
    put_file(file, old);
    // Fails because "sh" does not begin with "node", which --node requires.
    EXPECT_EQ(run_cli({"write", file, "--target", "x", "--interpreter", "sh", "--node"}).status, 1);
    EXPECT_EQ(file_bytes(file), old);
    // A single name also means that no temporary file stays behind after the refusal.
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
}

TEST(PelxWrite, TheLongestTargetIsTheLongestCommandLine) {
    // Of 32,768 units, the shortest command line of a file without an
    // interpreter spends two on the quote and the NUL, and one on the
    // shortest node_modules directory unless the prefix is off.
    struct Case {
        // At two bytes a unit and six more, even 32766 units make a file of 65538 bytes, under the
        // 65540 limit, so these rows test the command line's length and not the file's size.
        size_t target_units;
        bool no_prefix;
        // Turning the prefix off frees one unit, which moves the last accepted length from 32764
        // to 32765.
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
            // A file that write accepts at the very limit must also be accepted when it is read
            // back.
            EXPECT_EQ(run_cli({"show", file}).status, 0);
        }
        // Success leaves just tool.pelx and a refusal leaves the directory empty, so a stray
        // temporary file fails either way.
        EXPECT_EQ(directory.entries().size(), c.status == 0 ? 1u : 0u);
    }
}
