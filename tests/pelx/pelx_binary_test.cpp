// The built pelx as a user runs it: its streams, exit statuses and files,
// and its installation.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>

#include "pelx_fixture.h"

// Pins the file layout against bytes spelled out by hand, so a mistake shared by the writer and
// the reader cannot pass unnoticed. The 46 bytes are 22 for the target, 2 for its quote, 2 for the
// separator, 10 for "node ", 4 for each length and 2 for the flags.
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
    // The length is given because the bytes hold NULs, at which a plain conversion would stop, and
    // because the array ends in a NUL of its own that is not part of the file.
    EXPECT_EQ(file_bytes(directory / "tool.pelx"), std::string(expected, 46));
}

TEST(PelxBinary, ShowAndExplainReadWhatWriteWrote) {
    TempDir directory;
    // ASSERT, not EXPECT: without the file the two readings below would fail for a reason that has
    // nothing to do with them.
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
    // The command line is looked for inside the output, since explain prints other lines around
    // it; the whole report is printed when the search fails.
    EXPECT_NE(explained.out.find("command line:   \u27e8node \"C:\\p\\node_modules\\tool\\cli.js\" "
                                 "--fix a.js\u27e9, 48 units with the NUL\n"),
              std::string::npos)
        << explained.out;
}

TEST(PelxBinary, ExitStatusesAndStreams) {
    TempDir directory;
    // Two bytes, the flags 0xAB30 alone: the magic is right but the file is shorter than the
    // smallest valid one, so show and explain refuse it.
    put_file(directory / "bad.pelx", "\x30\xab");
    // A refusal found by show or explain is their result and goes to standard output with status
    // 1. A refusal by write also gives 1, but speaks on standard error, as bad usage and
    // unreadable files do with status 2.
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
    // The refused write must not have created new.pelx.
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"bad.pelx"});
}

TEST(PelxBinary, AFileNamedLikeAnOptionFollowsTheDoubleDash) {
    TempDir directory;
    // Without the double dash, -odd.pelx would be read as options. This call also covers the
    // --target=x spelling.
    PelxResult result = run_binary(directory, {"write", "--target=x", "--", "-odd.pelx"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"-odd.pelx"});
}

TEST(PelxBinary, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    TempDir directory;
    // The old file of 100 bytes is longer than the new one, so writing over it in place without
    // cutting it would leave a tail of x behind.
    put_file(directory / "tool.pelx", std::string(100, 'x'));
    // The umask belongs to the whole process and passes to children. It is put back right after
    // the run, before an ASSERT can leave the test early.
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

TEST(PelxBinary, ADirectoryAtFileIsLeftAsItIs) {
    TempDir directory;
    std::filesystem::create_directory(directory / "tool.pelx");
    // A file inside the directory shows that it was neither emptied nor replaced by a new one of
    // the same name.
    put_file(directory / "tool.pelx/kept", "kept");
    PelxResult result = run_binary(directory, {"write", "tool.pelx", "--target", "x"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "pelx write: cannot write tool.pelx: it is a directory\n");
    EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
    EXPECT_EQ(file_bytes(directory / "tool.pelx/kept"), "kept");
}

TEST(PelxBinary, OverwritingKeepsThePermissionBits) {
    TempDir directory;
    put_file(directory / "tool.pelx", "old");
    // The file is replaced by renaming a new one into place, so the old mode survives only if it
    // is carried over. Several modes are tried because a single one could equal what a newly
    // created file gets anyway.
    for (mode_t mode : {0600, 0640, 0755}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod((directory / "tool.pelx").c_str(), mode), 0);
        EXPECT_EQ(run_binary(directory, {"write", "tool.pelx", "--target", "x"}).status, 0);
        struct stat status;
        ASSERT_EQ(stat((directory / "tool.pelx").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }
}

TEST(PelxBinary, NamesAndDirectoriesThatAreWritten) {
    TempDir directory;
    // The name's ending in any case; another name with --force; the
    // directories that --parents makes.
    EXPECT_EQ(run_binary(directory, {"write", "TOOL.PELX", "--target", "x"}).status, 0);
    EXPECT_EQ(run_binary(directory, {"write", "tool.bin", "--target", "x", "--force"}).status, 0);
    PelxResult parents =
        run_binary(directory, {"write", "a/b/tool.pelx", "--target", "x", "--parents"});
    EXPECT_EQ(parents.status, 0);
    EXPECT_EQ(parents.out, "wrote a/b/tool.pelx, 8 bytes\n");
    // Upper case sorts before lower case in this listing, and the files below a are not listed.
    EXPECT_EQ(directory.entries(), (std::vector<std::string>{"TOOL.PELX", "a", "tool.bin"}));
    // Neither the file's name nor the way its directory came about may affect its contents.
    EXPECT_EQ(file_bytes(directory / "a/b/tool.pelx"), file_bytes(directory / "tool.bin"));
}

// pelx reads at most what the shim reads, and one byte more, of anything:
// an endless device, a FIFO whose writer never stops, a file of 10 GiB (with
// no blocks on the disk).
TEST(PelxBinary, ShowReadsNoMoreThanTheShimDoes) {
    TempDir directory;
    std::string fifo = directory / "fifo.pelx", huge = directory / "huge.pelx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The comma expression creates the empty file first and then yields its path; truncate then
    // stretches it to 10 * 2^30 = 10737418240 bytes.
    ASSERT_EQ(truncate((put_file(huge, ""), huge).c_str(), off_t{10} << 30), 0);
    // The writer needs a process of its own: opening a FIFO for writing blocks until a reader
    // opens it, which happens when pelx reaches that case.
    pid_t writer = fork();
    if (writer == 0) {
        int end = open(fifo.c_str(), O_WRONLY);
        char zeros[4096] = {};
        while (write(end, zeros, sizeof zeros) > 0) {
        }
        _exit(0);  // the reader has gone
    }
    // One refusal serves the three inputs because all of them consist of zeros, so the last unit
    // within the first 65540 bytes is 0x0000 in each.
    const std::string refusal =
        "refused:        metadata_invalid at stage 5 (decode_bin_metadata)\n"
        "message:        bin metadata is corrupt (validate)\n"
        "broken rule:    1: size is more than 65540 bytes; the shim reads the first 65540 "
        "alone, and of those: last unit 0x0000 lacks the magic 0xAB3\n";
    const std::string unknown_size =
        "size:           more than 65540 bytes, of which the shim reads the first 65540\n";
    struct Case {
        std::string file;
        std::string out;
    } cases[] = {
        {"/dev/zero", unknown_size + refusal},
        {fifo, unknown_size + refusal},
        {huge,
         "size:           10737418240 bytes, of which the shim reads the first 65540\n" + refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PelxResult result = run_binary(directory, {"show", c.file});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
    int writer_status = 0;
    // The status goes unchecked: the writer may end through its _exit or be killed by SIGPIPE once
    // pelx closes the FIFO.
    waitpid(writer, &writer_status, 0);
}

// pelx write is held in its rename (the test library stands in for
// rename(2)), after the temporary file is complete, and then ended by each
// signal that the handler covers: the temporary file goes, the old file stays.
TEST(PelxBinary, ASignalBeforeTheRenameLeavesNoTemporaryFile) {
    for (int ending : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(ending));
        TempDir directory;
        put_file(directory / "tool.pelx", "old");
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        pid_t child = fork();
        if (child == 0) {
            dup2(errors[1], 2);
            close(errors[0]);
            // The signals as a shell starts a program, whatever the test's are.
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            // A pending alarm survives execl, so a child left waiting in the held rename ends
            // after a minute at the latest.
            alarm(60);
            if (chdir(directory.path.c_str()) != 0) _exit(127);
            setenv("LD_PRELOAD", PELX_HOLD_RENAME, 1);
            execl(PELX_BINARY, PELX_BINARY, "write", "tool.pelx", "--target", "x", nullptr);
            _exit(127);
        }
        // The parent's copy of the write end must go, or the read loop would never see the end of
        // the stream when the child dies early.
        close(errors[1]);
        std::string said;
        char chunk[256];
        ssize_t count;
        // A read may return part of the line, so chunks are gathered until the whole line is there
        // or the stream ends.
        while (said.find("rename reached\n") == std::string::npos &&
               (count = read(errors[0], chunk, sizeof chunk)) > 0) {
            said.append(chunk, static_cast<size_t>(count));
        }
        close(errors[0]);
        ASSERT_EQ(said, "rename reached\n");
        std::vector<std::string> held = directory.entries();
        ASSERT_EQ(held.size(), 2u);  // the file and the temporary one beside it
        // rfind with position 0 tests for a prefix. The temporary name extends tool.pelx, so it
        // sorts second.
        EXPECT_EQ(held[1].rfind("tool.pelx.", 0), 0u) << held[1];

        kill(child, ending);
        int status = 0;
        waitpid(child, &status, 0);
        // The child must die of the signal itself, not exit with a status after cleaning up, so
        // that whoever started it can tell that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending) << status;
        EXPECT_EQ(directory.entries(), std::vector<std::string>{"tool.pelx"});
        EXPECT_EQ(file_bytes(directory / "tool.pelx"), "old");
    }
}

TEST(PelxBinary, InstallPutsPelxInTheBinDirectoryOfThePrefix) {
    TempDir prefix;
    // The paths stand in single quotes because std::system hands the line to a shell, which would
    // split them at spaces.
    std::string command = std::string("'") + CMAKE_COMMAND_PATH + "' --install '" + PELX_BUILD_DIR +
                          "' --prefix '" + prefix.path.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string installed = prefix / "bin/pelx";
    ASSERT_TRUE(std::filesystem::exists(installed));
    // Running the installed copy shows that it starts from its new place, which its mere existence
    // would not.
    EXPECT_EQ(std::system(("'" + installed + "' --help > /dev/null").c_str()), 0);
}
