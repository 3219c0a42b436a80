#include "src/launch/run_sequence.h"

#include <gtest/gtest.h>

#include <csignal>

#include "host_fixture.h"
#include "src/report/failure_report.h"

namespace {

// Targets are resolved against C:\p\node_modules\, the part up to and including node_modules; the
// rest of this path does not appear in the child's command line.
const std::u16string image = u"C:\\p\\node_modules\\X\\tool.exe";

}  // namespace

// Length counts bytes and a unit takes two, so 7 gives 3 units. A Length of 1 rounds down to 0
// units, which is why a null Buffer is accepted there.
TEST(WideSliceOf, CountsWholeUnitsAndAcceptsAnEmptyNullBuffer) {
    char16_t text[] = u"abcd";
    struct Case {
        UNICODE_STRING string;
        size_t count;
    } cases[] = {
        {{7, 8, text}, 3},  // an odd byte length loses its last byte
        {{8, 2, text}, 4},  // MaximumLength is not looked at
        {{0, 0, nullptr}, 0},
        {{1, 0, nullptr}, 0},
    };
    for (const Case& c : cases) {
        WideSlice slice = wide_slice_of(c.string);
        EXPECT_EQ(slice.count, c.count);
        if (c.string.Buffer) {
            EXPECT_EQ(slice.units, text);
        }
    }
}

// Length 2 is one whole unit that a null Buffer cannot supply, and 0xFFFE is the largest even
// Length. EXPECT_EXIT runs the call in a child process, so the signal does not end the test
// program.
TEST(WideSliceOfDeathTest, NullBufferWithUnitsEndsTheProcessAtOnce) {
    EXPECT_EXIT(wide_slice_of(UNICODE_STRING{2, 2, nullptr}), testing::KilledBySignal(SIGILL), "");
    EXPECT_EXIT(wide_slice_of(UNICODE_STRING{0xFFFE, 0, nullptr}), testing::KilledBySignal(SIGILL),
                "");
}

TEST(ReadStartupContext, TakesEverythingFromTheProcessParameterBlock) {
    ProcessScript scenario;
    scenario.image_path = u"C:\\a\\b\\c.exe";
    scenario.command_line = u"c  x";
    scenario.std_input = reinterpret_cast<HANDLE>(0x30);
    scenario.std_output = nullptr;
    scenario.std_error = reinterpret_cast<HANDLE>(0x7777);
    // The slices point into the block, which lives as long as the process.
    RecordedRun run = recorded_run(scenario, [&] {
        StartupContext context = read_startup_context();
        // Compares addresses, not text: a copy of the path would fail here.
        EXPECT_EQ(context.image_path.units, process_parameters()->ImagePathName.Buffer);
        EXPECT_EQ(text_of(context.image_path), scenario.image_path);
        EXPECT_EQ(text_of(context.own_command_line), scenario.command_line);
        EXPECT_EQ(context.std_input, scenario.std_input);
        EXPECT_EQ(context.std_output, nullptr);
        EXPECT_EQ(context.std_error, scenario.std_error);
        // Ends the scripted process, and is itself the single call counted below.
        RtlExitUserProcess(0);
    });
    EXPECT_EQ(run.calls.size(), 1u);  // reading the block is no system call
}

// The first NtClose releases the metadata file before the child is created. The other two come
// after the wait and the exit code query, since both need an open process handle.
TEST(ShimMain, SuccessfulRunMakesExactlyTheseCalls) {
    ProcessScript scenario =
        shim_scenario(image, u"tool --fix a.js", metadata_bytes(node_tool_spec()));
    // The child's exit code 7 must come back as the shim's own.
    scenario.launches = {ScriptedLaunch::starts(7)};
    RecordedRun run = run_shim(scenario);
    EXPECT_EQ(run.exit_code, 7u);
    EXPECT_EQ(call_names(run), (std::vector<std::string>{
                                   "NtCreateFile", "NtReadFile", "NtClose", "SetConsoleCtrlHandler",
                                   "CreateProcessW", "WaitForSingleObject", "GetExitCodeProcess",
                                   "NtClose", "NtClose", "RtlExitUserProcess"}));
    ASSERT_EQ(run.started.size(), 1u);
    // The program name "tool" is dropped from the shim's command line and the rest follows the
    // quoted target.
    EXPECT_EQ(run.started[0], u"node \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js");
    EXPECT_EQ(run.std_error_bytes, "");
    EXPECT_EQ(run.failure, std::nullopt);
}

TEST(ShimMain, StagesAreMarkedInTheirOrderAndARunWithoutAnObserverIsTheSameRun) {
    ProcessScript started = shim_scenario(image, u"tool a", metadata_bytes(node_tool_spec()));
    started.launches = {ScriptedLaunch::starts(7)};
    // This content reaches the decoder and is refused there, so no child starts and no launch is
    // scripted.
    ProcessScript refused = shim_scenario(image, u"tool a", "not a bin metadata file");
    for (const ProcessScript& scenario : {started, refused}) {
        RecordedRun recorded = run_shim(scenario);
        // Calls the scripted process directly, without the observer that recorded_run installs.
        ScriptedRun unobserved = run_scripted_process(scenario, shim_main);
        // Without this check the comparison could pass with the observer never called.
        EXPECT_FALSE(recorded.calls.empty());
        EXPECT_EQ(unobserved.exit_code, recorded.exit_code);
        EXPECT_EQ(unobserved.failure, recorded.failure);
        EXPECT_EQ(unobserved.stages, recorded.stages);
        EXPECT_EQ(unobserved.std_error_bytes, recorded.std_error_bytes);
        EXPECT_EQ(unobserved.opened, recorded.opened);
        EXPECT_EQ(unobserved.started, recorded.started);
        EXPECT_EQ(unobserved.argument_tail, recorded.argument_tail);
        EXPECT_EQ(unobserved.node_modules_dir, recorded.node_modules_dir);
        // Compares only whether metadata was decoded, not its contents.
        EXPECT_EQ(unobserved.metadata.has_value(), recorded.metadata.has_value());
    }
    RecordedRun run = run_shim(started);
    std::vector<Operation> in_order = {
        Operation::read_startup_context, Operation::open_bin_metadata,
        Operation::skip_program_name,    Operation::node_modules_dir_of,
        Operation::read_bin_metadata,    Operation::decode_bin_metadata,
        Operation::build_command_line,   Operation::launch_child};
    EXPECT_EQ(run.stages, in_order);
    // The refused decode is still the last stage listed, so a stage is marked when it begins and
    // not when it succeeds.
    EXPECT_EQ(run_shim(refused).stages.back(), Operation::decode_bin_metadata);
}

// An empty optional means that the stage did not finish. The arguments are split off before the
// directory is looked for, so argument_tail is set even for C:\tool.exe, where the directory
// lookup fails.
TEST(ShimMain, ARunHandsBackWhatEachFinishedStageProduced) {
    const std::string typical = metadata_bytes(node_tool_spec());
    struct Case {
        const char* what;
        std::u16string image_path;
        std::string content;
        std::optional<std::u16string> argument_tail;
        std::optional<std::u16string> node_modules_dir;
        // The decoded target carries the closing quote that the file stores after it, so the
        // command line needs to add just the opening one.
        std::optional<std::u16string> target;  // of the decoded metadata
    } cases[] = {
        {"every stage", image, typical, u" a", u"C:\\p\\node_modules\\", u"tool\\cli.js\""},
        {"refused by the decoder", image, "not a bin metadata file", u" a",
         u"C:\\p\\node_modules\\", std::nullopt},
        {"no node_modules directory", u"C:\\tool.exe", typical, u" a", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Served wherever the shim looks, as pelx serves a file.
        ProcessScript script;
        script.image_path = c.image_path;
        script.command_line = u"tool a";
        script.launches = {ScriptedLaunch::starts(0)};
        script.files.push_back(ScriptedFile{u"", c.content});
        ScriptedRun run = run_scripted_process(script, shim_main);
        EXPECT_EQ(run.argument_tail, c.argument_tail) << c.what;
        EXPECT_EQ(run.node_modules_dir, c.node_modules_dir) << c.what;
        // Both presence checks are ASSERTs because the code below dereferences the optionals; rows
        // without a target leave the loop body at the continue.
        ASSERT_EQ(run.metadata.has_value(), c.target.has_value()) << c.what;
        ASSERT_EQ(run.command_line_parts.has_value(), c.target.has_value()) << c.what;
        if (!c.target) continue;
        EXPECT_EQ(run.metadata->target, *c.target) << c.what;
        EXPECT_EQ(run.metadata->interpreter, u"node ") << c.what;
        EXPECT_EQ(run.metadata->flags, flags_magic | has_interpreter | interpreter_is_node);
        ASSERT_EQ(run.started.size(), 1u) << c.what;
        // The started line is the six parts in a row, less the last: that one is a single zero
        // unit, which ends the text and is not part of it.
        EXPECT_EQ(run.started[0], u"node \"C:\\p\\node_modules\\tool\\cli.js\" a") << c.what;
        // The parts build_command_line joined, each as it handed them over.
        EXPECT_EQ(*run.command_line_parts,
                  (std::vector<std::u16string>{u"node ", u"\"", u"C:\\p\\node_modules\\",
                                               u"tool\\cli.js\"", u" a", std::u16string(1, u'\0')}))
            << c.what;
    }
}

// Each row fails at one stage and lists the calls up to GetConsoleMode, the first call made for
// the report. An NtClose before it shows that the file was closed first. The last two rows differ
// only in empty_read_succeeds, and both close the file and end as metadata_invalid.
TEST(ShimMain, FailuresArriveInTheOrderOfTheStages) {
    struct Case {
        const char* what;
        std::u16string image_path;
        bool file_exists;
        NTSTATUS read_status;
        std::string content;
        FailureCode code;
        std::vector<std::string> calls;
        bool empty_read_succeeds = false;
    } cases[] = {
        {"short image path opens nothing",
         u"ab",
         true,
         STATUS_SUCCESS,
         "",
         FailureCode::metadata_open_failed,
         {"GetConsoleMode"}},
        {"missing file before a missing node_modules",
         u"C:\\tool.exe",
         false,
         STATUS_SUCCESS,
         "",
         FailureCode::metadata_not_found,
         {"NtCreateFile", "GetConsoleMode"}},
        // The file is still open when this is reported.
        {"missing node_modules before a failing read",
         u"C:\\tool.exe",
         true,
         static_cast<NTSTATUS>(0xC0000185),
         "",
         FailureCode::node_modules_dir_not_found,
         {"NtCreateFile", "GetConsoleMode"}},
        {"failing read leaves the handle open",
         image,
         true,
         static_cast<NTSTATUS>(0xC0000185),
         "",
         FailureCode::metadata_read_failed,
         {"NtCreateFile", "NtReadFile", "GetConsoleMode"}},
        {"the handle is closed before a decode failure",
         image,
         true,
         STATUS_SUCCESS,
         "",
         FailureCode::metadata_invalid,
         {"NtCreateFile", "NtReadFile", "NtClose", "GetConsoleMode"}},
        {"a read that succeeds with no bytes leaves nothing to decode",
         image,
         true,
         STATUS_SUCCESS,
         "",
         FailureCode::metadata_invalid,
         {"NtCreateFile", "NtReadFile", "NtClose", "GetConsoleMode"},
         true},
    };
    for (const Case& c : cases) {
        ProcessScript scenario;
        scenario.image_path = c.image_path;
        // The path "ab" is too short for the shim to open anything, so metadata_path_of would have
        // no path to give and no file is scripted.
        if (c.file_exists && c.image_path.size() >= 3) {
            scenario.files.push_back(ScriptedFile{metadata_path_of(c.image_path), c.content,
                                                  STATUS_SUCCESS, c.read_status,
                                                  c.empty_read_succeeds});
        }
        RecordedRun run = run_shim(scenario);
        EXPECT_EQ(run.exit_code, 255u) << c.what;
        EXPECT_EQ(run.failure, c.code) << c.what;
        EXPECT_EQ(reported_message(run), message_text(c.code)) << c.what;
        std::vector<std::string> names = call_names(run);
        // Keeps just the beginning that the row describes and drops the calls that write the
        // report. A run with fewer calls is padded with empty names, so it still fails the
        // comparison.
        names.resize(c.calls.size());
        EXPECT_EQ(names, c.calls) << c.what;
    }
}

// The directory is looked for before the metadata is read, so the shim does not yet know that the
// target is absolute and needs no prefix.
TEST(ShimMain, RootImagePathFailsEvenWhenTheTargetNeedsNoPrefix) {
    MetadataSpec spec;
    spec.target = u"C:\\bin\\t.exe";
    spec.no_node_modules_prefix = true;
    RecordedRun run = run_shim(shim_scenario(u"C:\\tool.exe", u"tool", metadata_bytes(spec)));
    EXPECT_EQ(reported_message(run), message_text(FailureCode::node_modules_dir_not_found));
}

TEST(ShimMain, EmptyBlockStringsAreEmptySlices) {
    // An image path with a null Buffer and Length 1: empty, so nothing is opened.
    ProcessScript empty_image;
    // Changes the parameter block itself, which allows a Length and Buffer that no ordinary string
    // could produce.
    empty_image.adjust_parameters = [](RTL_USER_PROCESS_PARAMETERS& block) {
        block.ImagePathName = UNICODE_STRING{1, 0, nullptr};
    };
    RecordedRun run = run_shim(empty_image);
    EXPECT_EQ(reported_message(run), message_text(FailureCode::metadata_open_failed));
    // With GetConsoleMode first, no NtCreateFile came before the report.
    EXPECT_EQ(call_names(run).front(), "GetConsoleMode");

    // An empty command line forwards no arguments.
    MetadataSpec spec;
    spec.target = u"pkg\\t.exe";
    ProcessScript empty_line = shim_scenario(image, u"", metadata_bytes(spec));
    empty_line.adjust_parameters = [](RTL_USER_PROCESS_PARAMETERS& block) {
        block.CommandLine = UNICODE_STRING{0, 0, nullptr};
    };
    empty_line.launches = {ScriptedLaunch::starts(0)};
    run = run_shim(empty_line);
    ASSERT_EQ(run.started.size(), 1u);
    // Nothing follows the closing quote, not even a space.
    EXPECT_EQ(run.started[0], u"\"C:\\p\\node_modules\\pkg\\t.exe\"");
}

// The command line is turned into a slice in the first stage, so the process ends by the signal
// before any failure can be reported.
TEST(ShimMainDeathTest, NullCommandLineBufferWithUnitsEndsWithoutAReport) {
    ProcessScript scenario;
    scenario.adjust_parameters = [](RTL_USER_PROCESS_PARAMETERS& block) {
        block.CommandLine = UNICODE_STRING{2, 2, nullptr};
    };
    EXPECT_EXIT(run_shim(scenario), testing::KilledBySignal(SIGILL), "");
}

TEST(ShimMain, NullStandardHandlesReachTheChildUnchanged) {
    MetadataSpec spec;
    spec.target = u"pkg\\t.exe";
    ProcessScript scenario = shim_scenario(image, u"tool", metadata_bytes(spec));
    // Null in all three handles must be passed on as it is, neither replaced nor treated as a
    // failure.
    scenario.std_input = scenario.std_output = scenario.std_error = nullptr;
    scenario.launches = {ScriptedLaunch::starts(3)};
    RecordedRun run = run_shim(scenario);
    EXPECT_EQ(run.exit_code, 3u);
    // Index 4 is CreateProcessW in the call order of a successful run, after the three file calls
    // and SetConsoleCtrlHandler.
    EXPECT_NE(run.calls[4].find("si.handles=0x0,0x0,0x0"), std::string::npos) << run.calls[4];
}
