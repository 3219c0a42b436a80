// The real shim from its command line to its child's exit: what the child
// receives, how the interpreter is found, and what stops a launch.

#include <system_error>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// Each test lays out a tree, starts its shim through run() and judges the child by what the probe
// printed, or the failure by the shim's report.
class Launch : public WineTest {
protected:
    // A tree whose shim starts the probe directly.
    ShimTree probe_tree(const std::string& name) {
        ShimTree tree = make_tree(name);
        tree.write_metadata(probe_target());
        return tree;
    }
    // The start of the child's command line for a tree from probe_tree: the full target path in
    // quotes. Tests append the tail they expect after it.
    static std::u16string probe_in(const ShimTree& tree) {
        return u"\"" + tree.node_modules_dos() + u"pkg\\probe.exe\"";
    }
};

// The shim drops the program name and all but the last of the spaces after it, and passes on the
// rest unit for unit. Four spaces before "a   b  " therefore become one, while the three inside
// and the two at the end stay. If only spaces follow the name, nothing is left and the tail is
// empty. A tab does not end the program name: in the tab row it goes away with the name, and the
// space after it begins the tail.
TEST_F(Launch, ForwardsTheArgumentTailUnchanged) {
    struct Row {
        const char* name;
        bool quoted_program_name;
        std::u16string after_program_name;
        std::u16string tail;
    } rows[] = {
        {"one space, then the arguments", false, u" --fix a.js", u" --fix a.js"},
        {"of a run of spaces the last one stays", false, u"    a   b  ", u" a   b  "},
        {"quotes and backslashes as they stand", false, u" \"a  b\" c\\d \"e\\\"f\" g\\\\\"",
         u" \"a  b\" c\\d \"e\\\"f\" g\\\\\""},
        {"a quoted program name", true, u"  \"x\"  y", u" \"x\"  y"},
        {"a tab is no separator", false, u"\t x", u" x"},
        {"nothing after the program name", false, u"", u""},
        {"only spaces after the program name", false, u"   ", u""},
        {"units beyond ASCII and a surrogate pair", false, u" \u00e9\u4e2d \U0001F600",
         u" \u00e9\u4e2d \U0001F600"},
    };
    // One tree serves all rows, since they differ only in the command line.
    ShimTree tree = probe_tree("tree");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both spellings of the program name must lead to the same child command line, because the
        // child's first word comes from the metadata and not from what the caller typed.
        std::u16string program =
            row.quoted_program_name ? u"\"" + tree.shim_dos() + u"\"" : tree.shim_dos();
        DriverRun result = run(program + row.after_program_name);
        expect_probe_ran(result, ProbeSaw{probe_in(tree) + row.tail, dos_path_of(scratch())});
    }
}

TEST_F(Launch, ChildSharesTheDirectoryEnvironmentAndStandardHandles) {
    ShimTree tree = probe_tree("tree");
    fs::path elsewhere = scratch() / "elsewhere";
    fs::create_directories(elsewhere);
    RunOptions options;
    // Differs from scratch(), where the other runs start, so the directory the probe prints shows
    // that this one was passed on.
    options.working_directory = elsewhere;
    // The doubled space and the quotes would show any splitting or requoting of the value on its
    // way to the child.
    options.environment["PROBE_VAR"] = "a value with  spaces and \"quotes\"";
    options.environment["PROBE_STDIN"] = "1";
    options.environment["PROBE_STDERR"] = "written to standard error";
    options.standard_input = "first line\nsecond line\n";

    DriverRun result = run(tree.shim_dos() + u" x", options);

    // The streams are compared one by one because expect_probe_ran demands an empty standard
    // error, and here the probe writes to it on request.
    EXPECT_EQ(result.process.standard_output,
              probe_output(ProbeSaw{probe_in(tree) + u" x", dos_path_of(elsewhere),
                                    u"a value with  spaces and \"quotes\"",
                                    "first line\nsecond line\n"}));
    EXPECT_EQ(result.process.standard_error, "written to standard error\n");
    EXPECT_EQ(result.exit_code, 0u);
}

TEST_F(Launch, ExitCodeComesBackWhole) {
    ShimTree tree = probe_tree("tree");
    // The last code does not fit a signed 32-bit integer, and cut to its low byte it would come
    // back as 5. 255 is also what the shim ends with on a failure of its own; the probe's output,
    // checked with the code, tells the two apart.
    const uint32_t codes[] = {0, 1, 255, 3000000005u};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        RunOptions options;
        options.environment["PROBE_EXIT"] = std::to_string(code);
        DriverRun result = run(tree.shim_dos() + u" a", options);
        expect_probe_ran(result, ProbeSaw{probe_in(tree) + u" a", dos_path_of(scratch())}, code);
    }
}

// Copies of the probe stand in for the interpreters under the names node.exe and pel.exe, so the
// first word of the command line that the probe prints tells which attempt succeeded. The script
// pkg\cli.js is not created: the probe only shows its command line and does not need the file.
TEST_F(Launch, FindsTheInterpreterOrSaysWhichIsMissing) {
    MetadataSpec node = node_script_metadata(u"pkg\\cli.js");

    MetadataSpec runtime = node;
    runtime.interpreter = u"pel";
    runtime.interpreter_is_node = false;
    runtime.interpreter_is_runtime = true;

    // Neither interpreter flag is set. Its row has both node.exe and pel.exe on the path, so the
    // expected report also shows that the shim does not fall back to pel for an interpreter other
    // than node.
    MetadataSpec other = node;
    other.interpreter = u"no-such-interpreter";
    other.interpreter_is_node = false;

    // With no_node_modules_prefix the target is used as written, so the tree's directory must not
    // appear before it.
    MetadataSpec outside = node;
    outside.target = u"C:\\tools\\cli.js";
    outside.no_node_modules_prefix = true;

    // The interpreter word the probe must see first, or the report.
    struct Row {
        const char* name;
        MetadataSpec spec;
        std::vector<std::string> on_path;
        std::u16string interpreter_seen;
        // Empty where the launch should succeed; the loop chooses its check by this, and
        // interpreter_seen counts only in that case.
        std::string report;
    } rows[] = {
        {"node on the path", node, {"node.exe", "pel.exe"}, u"node", ""},
        {"node missing: pel runs with the rest unchanged", node, {"pel.exe"}, u"pel", ""},
        // interpreter_is_runtime is clear, so only the retry as pel can
        // give this report: two attempts were made.
        {"neither node nor pel", node, {}, u"", report_of(FailureCode::runtime_not_installed)},
        {"the runtime as interpreter", runtime, {"pel.exe"}, u"pel", ""},
        {"the runtime missing",
         runtime,
         {"node.exe"},
         u"",
         report_of(FailureCode::runtime_not_installed)},
        {"another interpreter missing",
         other,
         {"node.exe", "pel.exe"},
         u"",
         interpreter_not_found_report("no-such-interpreter")},
        {"a target outside node_modules, as written", outside, {"node.exe"}, u"node", ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a tree and a path directory of its own, so a program copied for one row
        // cannot be found by the next.
        std::string name = "case" + std::to_string(++index);
        ShimTree tree = make_tree(name);
        tree.write_metadata(row.spec);
        RunOptions options;
        // Wine adds the directories in WINEPATH to the Windows PATH, which makes the copied
        // programs findable by bare name.
        options.environment["WINEPATH"] =
            narrow(dos_path_of(program_directory(name + "-path", row.on_path)));
        std::u16string tail = u" --fix  \"a b\" c\\";

        DriverRun result = run(tree.shim_dos() + tail, options);

        if (!row.report.empty()) {
            expect_failure(result, row.report);
            continue;
        }
        // For the first row this gives node, a space, the full path of pkg\cli.js in quotes, and
        // then the tail as typed.
        std::u16string prefix = row.spec.no_node_modules_prefix ? u"" : tree.node_modules_dos();
        expect_probe_ran(result, ProbeSaw{row.interpreter_seen + u" \"" + prefix + row.spec.target +
                                              u"\"" + tail,
                                          dos_path_of(scratch())});
    }
}

// Each row must end in the shim's own report with nothing on standard output, so a batch file that
// ran after all would be noticed by the "ran" it echoes.
TEST_F(Launch, ReportsWhatStopsTheChildFromStarting) {
    MetadataSpec missing;
    missing.target = u"pkg\\missing.exe";

    MetadataSpec not_a_program;
    not_a_program.target = u"pkg\\text.exe";

    // The metadata names cmd /c as interpreter, yet the check goes by the target's extension; the
    // .BAT rows show that its letter case does not matter.
    MetadataSpec cmd_file;
    cmd_file.target = u"pkg\\run.cmd";
    cmd_file.has_interpreter = true;
    cmd_file.interpreter = u"cmd /c";

    MetadataSpec bat_file = cmd_file;
    bat_file.target = u"pkg\\RUN.BAT";

    // Started directly, a batch file still runs through cmd.exe, which would
    // read the metacharacters: refused all the same.
    MetadataSpec direct_bat;
    direct_bat.target = u"pkg\\RUN.BAT";

    struct Row {
        const char* name;
        MetadataSpec spec;
        std::u16string tail;
        FailureCode expected;
    } rows[] = {
        {"a target that does not exist", missing, u" a", FailureCode::executable_not_found},
        // Wine refuses it with ERROR_BAD_EXE_FORMAT, as Windows does.
        {"a text file named .exe", not_a_program, u" a", FailureCode::create_process_failed},
        {"a .cmd target with & in the tail", cmd_file, u" a&b", FailureCode::unsafe_cmd_argument},
        {"a .BAT target with % in the tail", bat_file, u" %PATH%",
         FailureCode::unsafe_cmd_argument},
        {"a .BAT target run directly with & in the tail", direct_bat, u" a&calc",
         FailureCode::unsafe_cmd_argument},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShimTree tree = make_tree("case" + std::to_string(++index));
        // Every tree holds all three files, so in the batch rows only the tail can be the cause of
        // the refusal, and pkg\missing.exe is the one target that is really absent.
        write_file(tree.package() / "text.exe", "this is not a program\n");
        write_file(tree.package() / "run.cmd", "@echo ran\r\n");
        write_file(tree.package() / "RUN.BAT", "@echo ran\r\n");
        tree.write_metadata(row.spec);
        // For the text file the report is create_process_failed, which makes run() start the shim
        // a second time; the same report must come again.
        expect_failure(run(tree.shim_dos() + row.tail), report_of(row.expected));
    }
}

// What CreateProcessW itself gives for a file that is not a program, under
// this Wine: the shim maps it to create_process_failed above.
TEST_F(Launch, WineRefusesATextFileWithBadExeFormat) {
    constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
    fs::path text = scratch() / "text.exe";
    write_file(text, "this is not a program\n");
    // Goes to the driver directly, since run() would fail the test for the missing exit code,
    // which is expected when CreateProcessW itself fails.
    DriverRun result = wine::run_through_driver(u"\"" + dos_path_of(text) + u"\" a", scratch(),
                                                "direct", RunOptions{});
    EXPECT_EQ(result.create_process_error, ERROR_BAD_EXE_FORMAT);
}

TEST_F(Launch, ShimAtADriveRootHasNoNodeModulesDirectory) {
    // Drive R: maps the directory that holds the shim, so its image path is
    // R:\tool.exe.
    fs::path drive = scratch() / "drive";
    fs::create_directories(drive / "pkg");
    fs::copy_file(PEL_SHIM_IMAGE, drive / "tool.exe");
    fs::copy_file(PEL_PROBE_IMAGE, drive / "pkg" / "probe.exe");
    // The metadata and the probe are both in place, so neither a missing file nor a bad one can be
    // what stops the launch.
    write_file(drive / "tool.pelx", metadata_bytes(probe_target()));
    fs::path letter = wine::prefix() / "dosdevices" / "r:";
    // The drive link lies in the Wine prefix, outside the scratch directory that SetUp empties.
    // One left by an interrupted run would make the symlink call throw; removing it when it is
    // absent does nothing.
    fs::remove(letter);
    fs::create_directory_symlink(drive, letter);

    DriverRun result = run(u"R:\\tool.exe a");
    std::error_code ignored;
    // Taken away before the check, so the drive does not outlast the test whatever the result. The
    // error code form keeps a failed removal from throwing and hiding the result.
    fs::remove(letter, ignored);

    expect_failure(result, report_of(FailureCode::node_modules_dir_not_found));
}

TEST_F(Launch, BatchFileTargetRunsThroughCmdAndItsExitCodeComesBack) {
    ShimTree tree = make_tree("tree");
    // The batch file prints its arguments as cmd.exe gives them and ends with a code that neither
    // success nor a shim failure would produce.
    write_file(tree.package() / "run.bat", "@echo bat saw %*\r\n@exit /b 7\r\n");
    MetadataSpec spec;
    // No interpreter is set, so the shim starts the batch file itself; this tail has no
    // metacharacter and is not refused as in the rows above.
    spec.target = u"pkg\\run.bat";
    tree.write_metadata(spec);

    DriverRun result = run(tree.shim_dos() + u"  one \"two three\"  x");

    // The two spaces before the first argument are gone, but the quotes and the doubled space
    // before x have come through both the shim and cmd.exe.
    EXPECT_EQ(result.process.standard_output, "bat saw one \"two three\"  x\r\n");
    EXPECT_EQ(result.process.standard_error, "");
    EXPECT_EQ(result.exit_code, 7u);
}

}  // namespace
}  // namespace e2e
