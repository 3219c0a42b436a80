// pelx's command line: bad usage, help and the version, and a name given to
// any command shown escaped.

#include <gtest/gtest.h>

#include "build_constants.h"
#include "pelx_fixture.h"

// Runs pelx with lists of words and compares its exit status, standard output and standard error
// with fixed texts. Bad usage and unreadable files must give status 2, an explanation on standard
// error alone and no file written; help and the version go to standard output with status 0. Names
// that hold control characters or broken UTF-8 must come out escaped in results, warnings and
// errors alike. The first and last tests keep an empty scratch directory that has to stay empty,
// while the one between fills its directory with the files its cases read.
TEST(PelxUsage, BadUsageSaysWhatIsWrongAndGivesStatusTwo) {
    TempDir directory;
    // Only a path: the file is never made, so showing it fails with "No such file or directory".
    std::string file = directory / "tool.pelx";
    // A mistake in the words ends with the hint to run the command's help, while a file that
    // cannot be read gives its error without the hint. The texts of 32768 letters are one unit
    // over the limit of 32767, as each ASCII letter takes one UTF-16 unit.
    struct Case {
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
        // The cases have no names, so the expected error tells them apart in a failure.
        SCOPED_TRACE(c.err);
        PelxResult result = run_cli(c.words);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        // A write that was refused must not have made tool.pelx or a temporary file beside it.
        EXPECT_EQ(directory.entries(), std::vector<std::string>{});
    }
}

// A name given to write, show, explain or link, or a word pelx does not know,
// reaches each line of their results, warnings and errors escaped.
TEST(PelxUsage, EveryCommandShowsANameItWasGivenEscaped) {
    struct Case {
        const char* name;
        // One literal is split after \x1b because the b that follows would otherwise be read as
        // another hexadecimal digit.
        std::vector<std::string> words;
        int status;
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
    // All the cases share this directory, and the files that write's case makes stay in it for the
    // later ones.
    TempDir directory;
    MetadataSpec spec;
    spec.target = u"a.js";
    // Makes explain's command line hold the target alone, without the node_modules path before it.
    spec.no_node_modules_prefix = true;
    put_file(directory / "x.pelx", metadata_bytes(spec));
    // Gives link an image file that exists, so that the missing directory is what it complains of.
    put_file(directory / "s.exe", "MZ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The words use relative names such as x.pelx and s.exe, which have to be found in this
        // directory.
        PelxResult result = run_binary(directory, c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
}

// One case gives write everything it needs and then -h: help must win, and the check of the
// directory after the loop shows that nothing was written.
TEST(PelxUsage, HelpGoesToStandardOutput) {
    TempDir directory;
    struct Case {
        std::vector<std::string> words;
        // Looked for anywhere in the output, so the text around it may change without failing the
        // case.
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
        // Shows the first word alone, so the cases that start with write or help share a trace.
        SCOPED_TRACE(c.words[0]);
        PelxResult result = run_cli(c.words);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(c.usage_line), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(directory.entries(), std::vector<std::string>{});
    // Scripts act on these numbers, so the wording is pinned down to its line breaks; a change to
    // the help's wrapping fails here too.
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
        // Both commands must print the same list, broken into lines at the same places.
        EXPECT_NE(run_cli({"help", command})
                      .out.find("The shim's stages, as its failures cite them: 1 "
                                "read_startup_context,\n2 open_bin_metadata, 3 skip_program_name, "
                                "4 node_modules_dir_of,\n5 read_bin_metadata and "
                                "decode_bin_metadata, 6 build_command_line,\n7 launch_child."),
                  std::string::npos)
            << command;
    }
    EXPECT_EQ(run_cli({"help"}).out, run_cli({"--help"}).out);
    // Without any word pelx prints the same text as --help, but on standard error and with status
    // 2, so a script that forgot its command does not pass for a success.
    PelxResult bare = run_cli({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.err, run_cli({"--help"}).out);
}
