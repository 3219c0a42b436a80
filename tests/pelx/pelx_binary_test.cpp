// The built pelx as a user runs it: its streams, exit statuses and files,
// and its installation.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelx_fixture.h"

TEST(PelxBinary, WritesTheWorkedExampleByteForByte) {
    TempDir directory;
    PelxResult result = run_binary(directory, {"write", "tool.pelx", "--target", "tool\\cli.js",
                                               "--interpreter", "node", "--node"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "wrote tool.pelx, 46 bytes\n");
    EXPECT_EQ(result.err, "");
    // The target path, its quote, the separator (0), "node ", 22, 10, 0xAB36.
    const char expected[] =
        "t\0o\0o\0l\0\\\0c\0l\0i\0.\0j\0s\0"
        "\"\0"
        "\0\0"
        "n\0o\0d\0e\0 \0"
        "\x16\0\0\0"
        "\x0a\0\0\0"
        "\x36\xab";
    EXPECT_EQ(file_bytes(directory / "tool.pelx"), std::string(expected, 46));
}

TEST(PelxBinary, ShowAndExplainReadWhatWriteWrote) {
    TempDir directory;
    ASSERT_EQ(run_binary(directory, {"write", "tool.pelx", "--target", "tool\\cli.js",
                                     "--interpreter", "node", "--node"})
                  .status,
              0);
    PelxResult shown = run_binary(directory, {"show", "tool.pelx"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out,
              "size:           46 bytes\n"
              "target:         \u27e8tool\\cli.js\u27e9 and its closing quote\n"
              "interpreter:    \u27e8node \u27e9\n"
              "flags:          0xAB36 has_interpreter interpreter_is_node\n");
    PelxResult explained = run_binary(
        directory, {"explain", "tool.pelx", "--image", "C:\\p\\node_modules\\X\\tool.exe",
                    "--command-line", "tool --fix a.js"});
    EXPECT_EQ(explained.status, 0);
    EXPECT_NE(explained.out.find("command line:   \u27e8node \"C:\\p\\node_modules\\tool\\cli.js\" "
                                 "--fix a.js\u27e9, 48 units with the NUL\n"),
              std::string::npos)
        << explained.out;
}

TEST(PelxBinary, ExitStatusesAndStreams) {
    TempDir directory;
    put_file(directory / "bad.pelx", "\x30\xab");
    struct Case {
        std::vector<std::string> words;
        int status;
        bool prints_out;
        bool prints_err;
    } cases[] = {
        {{"--help"}, 0, true, false},
        {{"show", "--help"}, 0, true, false},
        {{}, 2, false, true},
        {{"frob"}, 2, false, true},
        {{"show", "missing.pelx"}, 2, false, true},
        {{"show", "bad.pelx"}, 1, true, false},
        {{"explain", "bad.pelx", "--image", "C:\\p\\node_modules\\X\\tool.exe"}, 1, true, false},
        {{"write", "new.pelx", "--target", "x", "--node"}, 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "no arguments" : c.words[0] + " " + c.words.back());
        PelxResult result = run_binary(directory, c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(!result.out.empty(), c.prints_out) << result.out;
        EXPECT_EQ(!result.err.empty(), c.prints_err) << result.err;
    }
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"bad.pelx"});
}

TEST(PelxBinary, AFileNamedLikeAnOptionFollowsTheDoubleDash) {
    TempDir directory;
    PelxResult result = run_binary(directory, {"write", "--target=x", "--", "-odd.pelx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"-odd.pelx"});
}

TEST(PelxBinary, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    TempDir directory;
    put_file(directory / "tool.pelx", std::string(100, 'x'));
    mode_t mask = umask(022);
    PelxResult result = run_binary(directory, {"write", "tool.pelx", "--target", "x"});
    umask(mask);
    EXPECT_EQ(result.status, 0);
    MetadataSpec spec;
    spec.target = u"x";
    EXPECT_EQ(file_bytes(directory / "tool.pelx"), metadata_bytes(spec));
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
    struct stat status;
    ASSERT_EQ(stat((directory / "tool.pelx").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(PelxBinary, AWriteThatCannotBeRenamedIntoPlaceLeavesNothingBehind) {
    TempDir directory;
    std::filesystem::create_directory(directory / "tool.pelx");
    put_file(directory / "tool.pelx/kept", "kept");
    PelxResult result = run_binary(directory, {"write", "tool.pelx", "--target", "x"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "pelx write: cannot write tool.pelx: Is a directory\n");
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
    EXPECT_EQ(file_bytes(directory / "tool.pelx/kept"), "kept");
}

TEST(PelxBinary, InstallPutsPelxInTheBinDirectoryOfThePrefix) {
    TempDir prefix;
    std::string command = std::string("'") + CMAKE_COMMAND_PATH + "' --install '" + PELX_BUILD_DIR +
                          "' --prefix '" + prefix.path.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string installed = prefix / "bin/pelx";
    ASSERT_TRUE(std::filesystem::exists(installed));
    EXPECT_EQ(std::system(("'" + installed + "' --help > /dev/null").c_str()), 0);
}
