/*
 * Runs launch_child against scripted CreateProcessW results and checks the command lines it
 * starts, the message it reports, the exit code it ends with and the order of its system calls.
 * The launch helper gives it a writable command line, flags and three recognisable handles, then
 * keeps both the recorded run and the buffer, since a retry edits that buffer in place. A line for
 * node that cannot be found is started once more as pel; other refusals end in a report and exit
 * code 255. A whole shim run, the cutting of the interpreter's name and the console control
 * handler are checked as well.
 */
#include "src/launch/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

size_t count_of(const RecordedRun& run, const std::string& name) {
    std::vector<std::string> names = call_names(run);
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

const std::u16string node_line = u"node \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js";
// From the space after the program name on, both lines are the same. `pel` is one unit shorter
// than `node`, which is what lets a retry reuse the buffer by starting one unit further in.
const std::u16string pel_line = u"pel \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js";

// Differs from the exit codes the tests script, so a start that no test asked for cannot pass as
// an expected one.
constexpr uint32_t unscripted_exit_code = 0x5EC0;

struct Launched {
    RecordedRun run;
    std::u16string buffer;  // the command-line buffer afterwards, NUL included
};

// Runs launch_child as a scripted process over a writable copy of
// `command_line` and its NUL.
Launched launch(const std::u16string& command_line, BinFlags flags,
                std::vector<ScriptedLaunch> launches, bool exit_code_readable = true) {
    ProcessScript scenario;
    // Three different values, so that a recorded start shows whether input, output and error were
    // handed over in the right order. create_process_record repeats them and must change with
    // them.
    scenario.std_input = reinterpret_cast<HANDLE>(0x31);
    scenario.std_output = reinterpret_cast<HANDLE>(0x35);
    scenario.std_error = reinterpret_cast<HANDLE>(0x39);
    scenario.launches = std::move(launches);
    // An attempt beyond those scripted starts a child, so that it shows as a
    // failed expectation rather than ending the test program.
    scenario.launches.push_back(ScriptedLaunch::starts(unscripted_exit_code));
    scenario.exit_code_readable = exit_code_readable;
    // The NUL is part of the buffer and of the count passed on, so `node` arrives as five units.
    std::u16string buffer = command_line + u'\0';
    Launched launched;
    launched.run = recorded_run(scenario, [&] {
        launch_child(CommandLine{buffer.data(), buffer.size()},
                     static_cast<BinFlags>(flags_magic | flags), scenario.std_input,
                     scenario.std_output, scenario.std_error);
    });
    // Taken after the run, so it shows what launch_child wrote into the line.
    launched.buffer = buffer;
    return launched;
}

// --- the decisions after a refused start ---------------------------------

TEST(LaunchChild, MapsRefusedStartsByErrorFlagsAndAttempt) {
    // These bits carry no magic; launch adds it before the flags reach launch_child.
    const BinFlags node = has_interpreter | interpreter_is_node;
    const BinFlags runtime = has_interpreter | interpreter_is_runtime;
    const std::string not_installed = "pel is not installed in %PATH%";
    const std::string elevation = "process requires elevation";
    const std::string create_failed = "could not create process";
    const std::string no_executable = "bin executable does not exist on disk";
    struct Case {
        const char* name;
        std::u16string command_line;
        BinFlags flags;
        std::vector<ScriptedLaunch> launches;
        std::string failure;  // empty: the child runs
        // Every line handed to CreateProcessW in order, refused ones included.
        std::vector<std::u16string> started;
    };
    // Only the low 16 bits of the error decide, so 0x70002 counts as file not found (2). Elevation
    // and the remaining errors are reported at once, on either attempt. For file not found the
    // order matters: without has_interpreter the target itself is missing; a node line of at least
    // five units, NUL included, is retried once as pel; after that retry, or with the runtime bit,
    // pel is reported missing; otherwise the interpreter is named. So `nod` with its NUL, four
    // units, is not retried.
    const Case cases[] = {
        {"node missing, pel runs",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)},
         "",
         {node_line, pel_line}},
        {"node and pel missing",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         not_installed,
         {node_line, pel_line}},
        {"elevation on the first attempt",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_ELEVATION_REQUIRED)},
         elevation,
         {node_line}},
        {"elevation on the retry",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND),
          ScriptedLaunch::fails(ERROR_ELEVATION_REQUIRED)},
         elevation,
         {node_line, pel_line}},
        {"access denied on the first attempt",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_ACCESS_DENIED)},
         create_failed,
         {node_line}},
        {"access denied on the retry",
         node_line,
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::fails(ERROR_ACCESS_DENIED)},
         create_failed,
         {node_line, pel_line}},
        {"only the low 16 bits count: not found",
         node_line,
         node,
         {ScriptedLaunch::fails(0x70000 | ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)},
         "",
         {node_line, pel_line}},
        {"only the low 16 bits count: elevation",
         node_line,
         node,
         {ScriptedLaunch::fails(0x10000 | ERROR_ELEVATION_REQUIRED)},
         elevation,
         {node_line}},
        {"only the low 16 bits count: other",
         node_line,
         node,
         {ScriptedLaunch::fails(0x20000)},
         create_failed,
         {node_line}},
        {"target missing, no interpreter",
         u"\"C:\\p\\node_modules\\x\\tool.exe\" a",
         0,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         no_executable,
         {u"\"C:\\p\\node_modules\\x\\tool.exe\" a"}},
        {"no interpreter whatever the other bits say",
         node_line,
         interpreter_is_node | interpreter_is_runtime,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         no_executable,
         {node_line}},
        {"runtime missing, not node",
         u"pel \"C:\\x\\cli.js\"",
         runtime,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         not_installed,
         {u"pel \"C:\\x\\cli.js\""}},
        {"node and runtime: retried first",
         node_line,
         node | runtime,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)},
         "",
         {node_line, pel_line}},
        {"node and runtime: retry missing too",
         node_line,
         node | runtime,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         not_installed,
         {node_line, pel_line}},
        {"other interpreter missing",
         u"sh \"C:\\x\\run.sh\" a",
         has_interpreter,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         "interpreter executable \"sh\" not found in %PATH%",
         {u"sh \"C:\\x\\run.sh\" a"}},
        {"five units are enough to retry",
         u"node",
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)},
         "",
         {u"node", u"pel"}},
        {"four units are too few to retry",
         u"nod",
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         "interpreter executable \"nod\" not found in %PATH%",
         {u"nod"}},
        {"four units with runtime",
         u"nod",
         node | runtime,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)},
         not_installed,
         {u"nod"}},
        {"the rewrite does not read the units",
         u"NODE.exe a",
         node,
         {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)},
         "",
         {u"NODE.exe a", u"pel.exe a"}},
    };
    for (const Case& c : cases) {
        Launched launched = launch(c.command_line, c.flags, c.launches);
        const RecordedRun& run = launched.run;
        EXPECT_EQ(run.started, c.started) << c.name;
        // When a child runs, the last start succeeded and the ones before it were refused:
        // node_line then pel_line makes one refusal. Otherwise all of them were refused.
        // GetLastError must be called once for each refusal.
        size_t refused = c.failure.empty() ? c.started.size() - 1 : c.started.size();
        EXPECT_EQ(count_of(run, "GetLastError"), refused) << c.name;
        if (c.failure.empty()) {
            EXPECT_EQ(run.exit_code, 0u) << c.name;
            EXPECT_TRUE(run.std_error_bytes.empty()) << c.name << ": " << run.std_error_bytes;
        } else {
            EXPECT_EQ(run.exit_code, 255u) << c.name;
            EXPECT_EQ(reported_message(run), c.failure) << c.name;
            // No child exists, so nothing is waited on or closed.
            EXPECT_EQ(count_of(run, "WaitForSingleObject"), 0u) << c.name;
            EXPECT_EQ(count_of(run, "NtClose"), 0u) << c.name;
            EXPECT_EQ(run.calls.back(), "RtlExitUserProcess 255") << c.name;
        }
    }
}

// Units 1 to 3 are overwritten with `pel`, so the buffer begins `npel "C:` and the second attempt
// starts at unit 1.
TEST(LaunchChild, RetryRewritesTheBufferInPlace) {
    Launched launched =
        launch(node_line, has_interpreter | interpreter_is_node,
               {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)});
    // Unit 0 keeps its value outside the retried line; from unit 4 on,
    // the NUL included, nothing changes.
    EXPECT_EQ(launched.buffer, u"n" + pel_line + u'\0');
}

// The name ends at the first space even within quotes, so the message shows the opening quote and
// only `C:\Program`.
TEST(LaunchChild, NamesTheInterpreterFromTheFirstAttemptsLine) {
    Launched launched = launch(u"\"C:\\Program Files\\sh.exe\" \"C:\\x\\run.sh\"", has_interpreter,
                               {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)});
    EXPECT_EQ(reported_message(launched.run),
              "interpreter executable \"\"C:\\Program\" not found in %PATH%");
}

// --- a child that runs ---------------------------------------------------

TEST(LaunchChild, EndsWithTheChildsExitCode) {
    // The upper values check that the code stays an unsigned 32-bit number: 0x80000001 must be
    // passed on as 2147483649. A child's own 255 is told from a failure of the shim by the empty
    // standard error.
    for (uint32_t code : {0u, 1u, 255u, 0x80000001u, 0xFFFFFFFFu}) {
        Launched launched = launch(u"\"C:\\x\\tool.exe\"", 0, {ScriptedLaunch::starts(code)});
        EXPECT_EQ(launched.run.exit_code, code);
        EXPECT_EQ(launched.run.calls.back(), "RtlExitUserProcess " + std::to_string(code));
        EXPECT_TRUE(launched.run.std_error_bytes.empty());
    }
}

// The variable for the exit code holds 255 before GetExitCodeProcess is called, as the recorded
// `preset=255` shows. A failed read leaves that value, and the child's 7 never reaches the shim's
// exit.
TEST(LaunchChild, EndsWith255WhenTheExitCodeCannotBeRead) {
    Launched launched = launch(u"\"C:\\x\\tool.exe\"", 0, {ScriptedLaunch::starts(7)},
                               /*exit_code_readable=*/false);
    EXPECT_EQ(launched.run.exit_code, 255u);
    EXPECT_EQ(launched.run.calls.back(), "RtlExitUserProcess 255");
}

// The host layer records each CreateProcessW with its arguments and the
// STARTUPINFOW: no application name, no security attributes, handles
// inherited, no creation flags, environment or directory; only
// STARTF_USESTDHANDLES and the shim's own three handles.
std::string create_process_record(const std::u16string& command_line) {
    // The whole line is compared as text, so it must match the host layer's record to the last
    // space.
    return "CreateProcessW " + utf8_of(command_line) +
           " application=0x0 attributes=0x0,0x0 inherit=1 flags=0x0 environment=0x0 directory=0x0"
           " si.cb=104 si.dwFlags=0x100 si.rest_zeroed=1 si.handles=0x31,0x35,0x39";
}

TEST(LaunchChild, MakesItsSystemCallsInOrder) {
    // The wait has to come before the exit code is read, because GetExitCodeProcess gives a
    // placeholder value while the process still runs. Both handles are closed only after that.
    const std::vector<std::string> after_start = {
        "WaitForSingleObject handle=0x200 timeout=0xffffffff",
        "GetExitCodeProcess handle=0x200 preset=255",
        "NtClose handle=0x200",  // the process, then its thread
        "NtClose handle=0x204",
        "RtlExitUserProcess 3",
    };
    // Expected once and ahead of the first start, so a Ctrl+C is already handled when a child
    // appears. A retry does not install the handler again.
    const std::string install_handler = "SetConsoleCtrlHandler handler=set add=1";

    Launched once =
        launch(node_line, has_interpreter | interpreter_is_node, {ScriptedLaunch::starts(3)});
    std::vector<std::string> expected = {install_handler, create_process_record(node_line)};
    expected.insert(expected.end(), after_start.begin(), after_start.end());
    EXPECT_EQ(once.run.calls, expected);
    EXPECT_EQ(once.run.control_handlers, std::vector<PHANDLER_ROUTINE>{ctrl_handler});

    Launched retried =
        launch(node_line, has_interpreter | interpreter_is_node,
               {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(3)});
    // GetLastError has to follow the refused start directly, before another call can replace the
    // error.
    expected = {install_handler, create_process_record(node_line), "GetLastError",
                create_process_record(pel_line)};
    expected.insert(expected.end(), after_start.begin(), after_start.end());
    EXPECT_EQ(retried.run.calls, expected);
}

// Follows one launch from the metadata file to the exit. The target `tool\cli.js` is resolved
// against node_modules, the parent of the shim's folder X, and the shim's own name is dropped from
// its command line while `--fix a.js` is kept. The first NtClose belongs to the metadata file, the
// last two to the child's process and thread.
TEST(ShimLaunch, TypicalRunRetriesAMissingNodeAsPel) {
    MetadataSpec spec = node_tool_spec();
    ProcessScript scenario = shim_scenario(u"C:\\p\\node_modules\\X\\tool.exe", u"tool --fix a.js",
                                           metadata_bytes(spec));
    scenario.launches = {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(42)};
    RecordedRun run = run_shim(scenario);
    EXPECT_EQ(run.started, (std::vector<std::u16string>{node_line, pel_line}));
    EXPECT_EQ(run.exit_code, 42u);
    EXPECT_EQ(call_names(run),
              (std::vector<std::string>{
                  "NtCreateFile", "NtReadFile", "NtClose", "SetConsoleCtrlHandler",
                  "CreateProcessW", "GetLastError", "CreateProcessW", "WaitForSingleObject",
                  "GetExitCodeProcess", "NtClose", "NtClose", "RtlExitUserProcess"}));
}

// --- interpreter_name_of and ctrl_handler ----------------------------------

std::u16string with_nul(const char16_t* text) { return std::u16string(text) + u'\0'; }

// The search stops at the first space or before the last unit, which is taken to be the NUL
// without being read. That is why `abc` without a NUL gives `ab`, and why a line of no units must
// be handled before one is subtracted from its count.
TEST(InterpreterNameOf, IsTheLineUpToItsFirstSpaceBeforeTheLastUnit) {
    struct Case {
        const char* name;
        std::u16string command_line;  // as given, NUL included where there is one
        std::u16string interpreter_name;
    };
    const Case cases[] = {
        {"node and a space", with_nul(u"node \"C:\\x.js\" --fix"), u"node"},
        {"space first", with_nul(u" node"), u""},
        {"the NUL alone", with_nul(u""), u""},
        {"no units", u"", u""},
        {"last unit never examined", u"ab ", u"ab"},
        {"last unit never part of the name", u"abc", u"ab"},
        {"no space at all", with_nul(u"node"), u"node"},
        {"tab and quote do not end it", with_nul(u"sh\t\"x\""), u"sh\t\"x\""},
        {"quoting is not honoured", with_nul(u"\"C:\\Program Files\\node.exe\" \"x\""),
         u"\"C:\\Program"},
        {"runs on into the target", with_nul(u"node\"C:\\x.js\" a"), u"node\"C:\\x.js\""},
    };
    for (const Case& c : cases) {
        std::u16string line = c.command_line;
        WideSlice name = interpreter_name_of(slice_of(line));
        // The name is a slice of the line, not a copy, and starts at the line's first unit even
        // when it is empty.
        EXPECT_EQ(name.units, line.data()) << c.name;
        EXPECT_EQ(text_of(name), c.interpreter_name) << c.name;
    }
}

// TRUE tells Windows that the event is dealt with, so Ctrl+C does not end the shim while it waits,
// and it can still pass on the child's exit code.
TEST(CtrlHandler, HandlesCtrlCOnly) {
    EXPECT_EQ(ctrl_handler(CTRL_C_EVENT), TRUE);
    // Ctrl+Break, close, logoff and shutdown go on to the default handling.
    for (DWORD control_type : {1u, 2u, 5u, 6u}) {
        EXPECT_EQ(ctrl_handler(control_type), FALSE) << control_type;
    }
}

}  // namespace
