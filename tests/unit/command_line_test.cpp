#include "src/launch/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

const std::string out_of_bounds = "bin metadata is corrupt (bounds)";
const std::string invalid = "bin metadata is corrupt (validate)";
const std::string unsafe = "cannot pass an argument containing % & | < > ^ to a .cmd or .bat file";
const std::string no_node_modules = "could not find node_modules path";

// --- skip_program_name ---------------------------------------------------

struct TailCase {
    const char* name;
    std::u16string line;
    std::u16string tail;
};

TEST(SkipProgramName, GivesTheTailFromTheLastSpaceAfterTheProgramName) {
    const TailCase cases[] = {
        {"one space", u"tool --fix a.js", u" --fix a.js"},
        {"two spaces keep the last", u"tool  a", u" a"},
        {"three spaces keep the last", u"tool   b c", u" b c"},
        {"space first is its own tail", u" x", u" x"},
        {"two spaces first", u"  x", u" x"},
        {"trailing space only", u"tool ", u""},
        {"trailing spaces only", u"tool  ", u""},
        {"empty line", u"", u""},
        {"one unit", u"x", u""},
        {"one space", u" ", u""},
        {"one quote", u"\"", u""},
        {"tab does not separate", u"tool\targ", u""},
        {"tab then space", u"tool\t arg", u" arg"},
        {"space then tab ends the name", u"tool \targ b", u" \targ b"},
        {"a metacharacter in the name stays out of the tail", u"to&ol a", u" a"},
        {"quoted name with spaces", u"\"C:\\Program Files\\tool.exe\" a b", u" a b"},
        {"quoted name alone", u"\"C:\\Program Files\\tool.exe\"", u""},
        {"quoted name and spaces", u"\"C:\\Program Files\\tool.exe\"   ", u""},
        {"quote inside the name", u"to\"o l\"x y", u" y"},
        {"quoted argument kept whole", u"tool \"y z\"", u" \"y z\""},
        {"doubled quote ends the stretch", u"\"a\"\"b c\" d", u" c\" d"},
        {"three quotes", u"\"\"\" x", u" x"},
        {"four quotes", u"\"\"\"\" x", u""},
        {"two quotes open and close", u"\"\" x", u" x"},
        {"unclosed quote", u"\"a b", u""},
        {"tail forwarded unchanged", u"tool a\t\"\\b\"  ", u" a\t\"\\b\"  "},
        {"later runs of spaces stay", u"tool  a   b", u" a   b"},
    };
    for (const TailCase& c : cases) {
        std::u16string line = c.line;
        WideSlice tail = skip_program_name(slice_of(line));
        EXPECT_EQ(text_of(tail), c.tail) << c.name;
        // The tail is the end of the line itself, not a copy.
        EXPECT_EQ(tail.units, line.data() + line.size() - c.tail.size()) << c.name;
    }
}

// --- prefix_through_last_backslash and node_modules_dir_of ------------------

TEST(PrefixThroughLastBackslash, EndsWithTheLastBackslashOrIsNone) {
    struct Case {
        std::u16string text;
        bool found;
        std::u16string prefix;
    };
    const Case cases[] = {
        {u"C:\\p\\tool.exe", true, u"C:\\p\\"},
        {u"a\\b\\", true, u"a\\b\\"},
        {u"\\", true, u"\\"},
        {u"\\abc", true, u"\\"},
        {u"a\\b/c", true, u"a\\"},
        {u"a/b/c", false, u""},
        {u"abc", false, u""},
        {u"", false, u""},
    };
    for (const Case& c : cases) {
        std::u16string text = c.text;
        WideSlice prefix{nullptr, 12345};
        EXPECT_EQ(prefix_through_last_backslash(slice_of(text), &prefix), c.found)
            << utf8_of(c.text);
        if (c.found) {
            EXPECT_EQ(prefix.units, text.data()) << utf8_of(c.text);
            EXPECT_EQ(text_of(prefix), c.prefix) << utf8_of(c.text);
        }
    }
}

TEST(NodeModulesDirOf, IsTheDirectoryAboveTheShimsOwn) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"C:\\p\\node_modules\\X\\tool.exe", u"C:\\p\\node_modules\\"},
        {u"C:\\X\\tool.exe", u"C:\\"},
        {u"\\\\server\\share\\p\\node_modules\\.bin\\tool.exe",
         u"\\\\server\\share\\p\\node_modules\\"},
        {u"C:\\p/q\\X/tool.exe", u"C:\\"},  // forward slashes separate nothing
    };
    for (const auto& [image, expected] : cases) {
        std::u16string image_path = image;
        WideSlice dir = node_modules_dir_of(slice_of(image_path));
        EXPECT_EQ(dir.units, image_path.data()) << utf8_of(image);
        EXPECT_EQ(text_of(dir), expected) << utf8_of(image);
    }
}

TEST(NodeModulesDirOf, FailsWithoutABackslashBeforeTheLastOne) {
    for (std::u16string image :
         {u"C:\\tool.exe", u"\\tool.exe", u"C:/p/node_modules/X/tool.exe", u"tool.exe", u""}) {
        RecordedRun run =
            recorded_run(ProcessScript{}, [&] { node_modules_dir_of(slice_of(image)); });
        EXPECT_EQ(run.exit_code, 255u) << utf8_of(image);
        EXPECT_EQ(reported_message(run), no_node_modules) << utf8_of(image);
        EXPECT_EQ(run.calls.back(), "RtlExitUserProcess 255") << utf8_of(image);
    }
}

TEST(NodeModulesDirOf, RootImageFailsBeforeTheReadEvenWithoutPrefix) {
    MetadataSpec spec;
    spec.target = u"C:\\tools\\cli.exe";
    spec.no_node_modules_prefix = true;
    RecordedRun run = run_shim(shim_scenario(u"C:\\tool.exe", u"tool a", metadata_bytes(spec)));
    EXPECT_EQ(run.exit_code, 255u);
    EXPECT_EQ(reported_message(run), no_node_modules);
    // The file was opened and is left open: no read, no close, no launch.
    std::vector<std::string> names = call_names(run);
    EXPECT_EQ(names.front(), "NtCreateFile");
    for (const char* absent : {"NtReadFile", "NtClose", "CreateProcessW"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
    }
}

// --- build_command_line --------------------------------------------------

constexpr char16_t guard_unit = u'#';

struct Assembly {
    std::u16string interpreter;
    std::u16string target;  // with its closing quote where it has one
    std::u16string tail;
    BinFlags flags = 0;  // the flag bits, without the magic
    std::u16string node_modules_dir = u"C:\\p\\node_modules\\";
};

struct Assembled {
    RecordedRun run;
    bool accepted = false;
    std::u16string command_line;  // with its NUL, when accepted
};

// Runs build_command_line as a scripted process; a command line that passes
// its checks ends the process with 0, a refused one through the failure exit.
Assembled assemble(Assembly assembly) {
    // One unit past the capacity shows a write beyond it.
    std::vector<char16_t> buffer(command_line_units + 1, guard_unit);
    BinMetadata metadata{slice_of(assembly.target), slice_of(assembly.interpreter),
                         static_cast<BinFlags>(flags_magic | assembly.flags)};
    CommandLine result{nullptr, 0};
    Assembled assembled;
    assembled.run = recorded_run(ProcessScript{}, [&] {
        result = build_command_line(metadata, slice_of(assembly.node_modules_dir),
                                    slice_of(assembly.tail), buffer.data());
        RtlExitUserProcess(0);
    });
    // A long target is shown by its end, where the cases differ.
    size_t shown_from = assembly.target.size() - std::min<size_t>(assembly.target.size(), 24);
    std::string shown = utf8_of(assembly.target.substr(shown_from));
    SCOPED_TRACE("target ..." + shown + " tail " + utf8_of(assembly.tail.substr(0, 24)));
    EXPECT_EQ(buffer[command_line_units], guard_unit);
    if (assembled.run.exit_code == 0) {
        assembled.accepted = true;
        EXPECT_EQ(result.units, buffer.data());
        EXPECT_TRUE(assembled.run.std_error_bytes.empty());
        // Assembly is computation only: no system call but the test's exit.
        EXPECT_EQ(assembled.run.calls, std::vector<std::string>{"RtlExitUserProcess 0"});
        assembled.command_line.assign(result.units, result.count);
    } else {
        EXPECT_EQ(assembled.run.exit_code, 255u);
    }
    return assembled;
}

TEST(BuildCommandLine, AssemblesInterpreterQuotedTargetAndTail) {
    struct Case {
        const char* name;
        Assembly assembly;
        std::u16string command_line;  // without the NUL
        size_t units = 0;             // with the NUL, where the count is the point
    };
    const Case cases[] = {
        {"interpreter, 48 units",
         {u"node ", u"tool\\cli.js\"", u" --fix a.js", has_interpreter | interpreter_is_node},
         u"node \"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js",
         48},
        {"no interpreter, 43 units",
         {u"", u"tool\\cli.js\"", u" --fix a.js", 0},
         u"\"C:\\p\\node_modules\\tool\\cli.js\" --fix a.js",
         43},
        {"no prefix either, 25 units",
         {u"", u"tool\\cli.js\"", u" --fix a.js", no_node_modules_prefix},
         u"\"tool\\cli.js\" --fix a.js",
         25},
        {"interpreter without prefix",
         {u"sh ", u"C:\\x\\run.sh\"", u" a", has_interpreter | no_node_modules_prefix},
         u"sh \"C:\\x\\run.sh\" a"},
        {"interpreter text stored without its space",
         {u"node", u"cli.js\"", u"", has_interpreter},
         u"node\"C:\\p\\node_modules\\cli.js\""},
        {"empty target and tail", {u"", u"", u"", 0}, u"\"C:\\p\\node_modules\\"},
        {"unverified closing quote without interpreter",
         {u"", u"tool\\cli.js", u" a", 0},
         u"\"C:\\p\\node_modules\\tool\\cli.js a"},
        {"tail forwarded unquoted and unchanged",
         {u"", u"t.js\"", u" \"a b\"\t\\ c  ", 0},
         u"\"C:\\p\\node_modules\\t.js\" \"a b\"\t\\ c  "},
    };
    for (const Case& c : cases) {
        Assembled assembled = assemble(c.assembly);
        ASSERT_TRUE(assembled.accepted) << c.name << ": " << reported_message(assembled.run);
        EXPECT_EQ(assembled.command_line, c.command_line + u'\0') << c.name;
        if (c.units != 0) {
            EXPECT_EQ(assembled.command_line.size(), c.units) << c.name;
        }
    }
}

// A target that brings the command line, NUL included, to `total` units
// without an interpreter, an empty tail and the default prefix.
std::u16string target_for_total(size_t total, const std::u16string& ending) {
    size_t fixed = 1 + std::u16string(u"C:\\p\\node_modules\\").size() + ending.size() + 1;
    return std::u16string(total - fixed, u'a') + ending;
}

TEST(BuildCommandLine, FillsTheWholeBufferAndNoMore) {
    Assembled full = assemble({u"", target_for_total(command_line_units, u"\""), u"", 0});
    ASSERT_TRUE(full.accepted) << reported_message(full.run);
    EXPECT_EQ(full.command_line.size(), command_line_units);
    EXPECT_EQ(full.command_line.back(), u'\0');

    // One more unit: only the NUL no longer fits.
    Assembled over = assemble({u"", target_for_total(command_line_units + 1, u"\""), u"", 0});
    EXPECT_EQ(reported_message(over.run), out_of_bounds);

    // A tail that alone exceeds the buffer.
    Assembled long_tail =
        assemble({u"", u"x\"", u" " + std::u16string(command_line_units, u'a'), 0});
    EXPECT_EQ(reported_message(long_tail.run), out_of_bounds);
}

TEST(BuildCommandLine, ChecksBoundsThenClosingQuoteThenMetacharacters) {
    struct Case {
        const char* name;
        Assembly assembly;
        std::string failure;
    };
    const BinFlags node = has_interpreter | interpreter_is_node;
    const Case cases[] = {
        {"overflow before the missing quote",
         {u"node ", target_for_total(command_line_units + 1 - 5, u"x.js"), u"", node},
         out_of_bounds},
        {"overflow before the metacharacter",
         {u"node ", target_for_total(command_line_units + 1 - 7, u"x.cmd\""), u" &", node},
         out_of_bounds},
        {"missing quote before the metacharacter", {u"node ", u"x.cmd", u" &", node}, invalid},
        {"empty target with interpreter", {u"node ", u"", u" a", node}, invalid},
        {"lone closing quote is a target", {u"node ", u"\"", u" a", node}, ""},
        {"quote elsewhere only", {u"node ", u"x\".js", u"", node}, invalid},
    };
    for (const Case& c : cases) {
        Assembled assembled = assemble(c.assembly);
        if (c.failure.empty()) {
            EXPECT_TRUE(assembled.accepted) << c.name << ": " << reported_message(assembled.run);
        } else {
            EXPECT_EQ(reported_message(assembled.run), c.failure) << c.name;
        }
    }
}

const char16_t cmd_metacharacters[] = {u'\n', u'\r', u'%', u'&', u'<', u'>', u'^', u'|'};

// Every .cmd or .bat target runs through cmd.exe, so its tail is checked
// whether or not the bin metadata names an interpreter.
TEST(BuildCommandLine, RefusesCmdMetacharactersForCmdAndBatTargets) {
    struct Target {
        std::u16string target;
        BinFlags flags;
    };
    const Target targets[] = {
        {u"x.CMD\"", has_interpreter},
        {u"x.Bat\"", has_interpreter},
        {u"x.bAT\"", has_interpreter | interpreter_is_runtime},
        {u".cmd\"", has_interpreter},  // exactly five units
        {u"x.bat\"", 0},
        {u"C:\\x\\run.cmd\"", no_node_modules_prefix},
    };
    for (const Target& t : targets) {
        for (char16_t metacharacter : cmd_metacharacters) {
            for (std::u16string tail : {std::u16string(u" a") + metacharacter,
                                        std::u16string(u" ") + metacharacter + u"b c"}) {
                Assembled assembled = assemble(
                    {t.flags & has_interpreter ? u"cmd /c " : u"", t.target, tail, t.flags});
                EXPECT_EQ(reported_message(assembled.run), unsafe)
                    << utf8_of(t.target) << " tail " << utf8_of(tail);
            }
        }
    }
}

TEST(BuildCommandLine, PassesEveryOtherUnitToCmdAndBatTargets) {
    // U+017C, U+0125, U+010A and U+013C have a metacharacter as their low byte.
    const std::u16string accepted_tails[] = {
        u"",        u" ! \" ( ) , ; = \t ~ a", std::u16string(u" a\0b", 4), u" \u017C",
        u" \u0125", u" \u010A\u013C",
    };
    for (std::u16string target : {u"x.cmd\"", u"x.BAT\""}) {
        for (const BinFlags flags : {BinFlags{has_interpreter}, BinFlags{0}}) {
            for (const std::u16string& tail : accepted_tails) {
                Assembled assembled = assemble({flags ? u"cmd /c " : u"", target, tail, flags});
                ASSERT_TRUE(assembled.accepted) << utf8_of(target) << " tail " << utf8_of(tail)
                                                << ": " << reported_message(assembled.run);
                EXPECT_EQ(
                    assembled.command_line.substr(assembled.command_line.size() - 1 - tail.size()),
                    tail + u'\0');
            }
        }
    }
}

TEST(BuildCommandLine, ExaminesTheTailOnlyWhenTheTargetEndsInCmdOrBat) {
    struct Case {
        std::u16string target;
        BinFlags flags;
        bool refused;
    };
    const Case cases[] = {
        {u"x.cmd\"", has_interpreter, true},
        {u"x.bat\"", 0, true},
        {u"cmd\"", has_interpreter, false},  // four units
        {u"x.\u0163md\"", has_interpreter, false},
        {u"x.\u00C3md\"", has_interpreter, false},
        {u"x.\u0162AT\"", has_interpreter, false},
        {u"x.cmd \"", has_interpreter, false},
        {u"x.cmdx\"", has_interpreter, false},
        {u"x.exe\"", has_interpreter, false},
        {u"x.sh\"", has_interpreter, false},
        {u"x.exe\"", 0, false},
        {u"x.bat", 0, false},  // no closing quote is verified without an interpreter
        {u"x.bat\"\"", 0, false},
    };
    for (const Case& c : cases) {
        Assembled assembled =
            assemble({c.flags ? u"sh " : u"", c.target, u" a&b|c%d^e<f>g\r\n", c.flags});
        if (c.refused) {
            EXPECT_EQ(reported_message(assembled.run), unsafe) << utf8_of(c.target);
        } else {
            EXPECT_TRUE(assembled.accepted)
                << utf8_of(c.target) << ": " << reported_message(assembled.run);
        }
    }
}

TEST(ShimCommandLine, OnlyTheForwardedArgumentsOfABatchFileAreExamined) {
    struct Case {
        const char* what;
        std::u16string target;
        std::u16string interpreter;  // empty: none
        std::u16string own_command_line;
        bool refused;
    } cases[] = {
        {"a .bat target without an interpreter never starts with a metacharacter",
         u"tools\\run.bat", u"", u"run a&calc", true},
        // The shim's own program name is not forwarded, so it is not examined.
        {"a metacharacter in the shim's own name", u"tools\\run.cmd", u"cmd /c", u"to&ol a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MetadataSpec spec;
        spec.target = c.target;
        spec.has_interpreter = !c.interpreter.empty();
        spec.interpreter = c.interpreter;
        ProcessScript scenario = shim_scenario(u"C:\\p\\node_modules\\.bin\\run.exe",
                                               c.own_command_line, metadata_bytes(spec));
        scenario.launches = {ScriptedLaunch::starts(0)};
        RecordedRun run = run_shim(scenario);
        if (c.refused) {
            EXPECT_EQ(run.exit_code, 255u);
            EXPECT_EQ(reported_message(run), unsafe);
            EXPECT_TRUE(run.started.empty());
        } else {
            EXPECT_EQ(run.exit_code, 0u) << run.std_error_bytes;
            EXPECT_EQ(run.started, std::vector<std::u16string>{
                                       u"cmd /c \"C:\\p\\node_modules\\tools\\run.cmd\" a"});
        }
    }
}

}  // namespace
