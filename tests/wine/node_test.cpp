// The shim with the real Node.js for Windows of each line that its users
// run: what a script receives through it, against the same script started by
// node directly, and a real console's Ctrl+C. Node writes its output to
// files: under Wine its standard handles cannot be Linux pipes (a pipe gives
// "Error: open EBADF").

#include <sys/wait.h>

#include <iostream>
#include <stdexcept>
#include <system_error>

#include "e2e_fixture.h"
#include "lib/text/utf8.h"
#include "node_lines.h"
#include "tmux_console.h"

namespace e2e {
namespace {

using wine::BatchRun;

// A string as JSON.stringify writes it, for well-formed UTF-16 text.
std::string json_string(const std::u16string& text) {
    std::u16string escaped;
    for (char16_t unit : text) {
        if (unit == u'"' || unit == u'\\') {
            escaped += {u'\\', unit};
        } else if (unit == u'\t') {
            escaped += u"\\t";
        } else if (unit == u'\n') {
            escaped += u"\\n";
        } else if (unit < 0x20) {
            escaped += u"\\u00";
            escaped += {u"0123456789abcdef"[unit >> 4], u"0123456789abcdef"[unit & 0xF]};
        } else {
            escaped += unit;
        }
    }
    return "\"" + utf8_of(escaped) + "\"";
}

std::string json_array(const std::vector<std::u16string>& items) {
    std::string out = "[";
    for (const std::u16string& item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
    return out + "]";
}

// The scripts of the fixture packages, each the target of the command of its
// own name.
constexpr const char* args_script =
    "process.stdout.write(JSON.stringify(process.argv.slice(2)));\n";
constexpr const char* exit_script =
    "const [how, value] = process.argv.slice(2);\n"
    "if (how === 'exit') process.exit(Number(value));\n"
    "if (how === 'exitCode') process.exitCode = Number(value);\n"
    "if (how === 'throw') throw new Error('thrown on purpose');\n";
// Standard input is read with readSync: under this Wine, readFileSync(0)
// fails on a file as standard input, for node started directly too (it
// cannot stat the handle).
constexpr const char* handles_script =
    "const fs = require('fs');\n"
    "if (process.argv[2] === 'stdin') {\n"
    "  const chunks = [];\n"
    "  const chunk = Buffer.alloc(65536);\n"
    "  for (let count; (count = fs.readSync(0, chunk)) > 0;) "
    "chunks.push(Buffer.from(chunk.subarray(0, count)));\n"
    "  const data = Buffer.concat(chunks);\n"
    "  process.stdout.write(data);\n"
    "  process.stderr.write(`read ${data.length} bytes\\n`);\n"
    "} else {\n"
    "  const every = Buffer.alloc(256);\n"
    "  for (let value = 0; value < 256; ++value) every[value] = value;\n"
    "  process.stdout.write(every);\n"
    "  process.stderr.write('standard error line\\n'.repeat(5000));\n"
    "}\n";
constexpr const char* environment_script =
    "process.stdout.write(JSON.stringify([process.cwd(), process.env.PEL_NODE_TEST]));\n";
constexpr const char* named_script =
    "process.stdout.write(require('path').basename(process.execPath) + ' ' +\n"
    "                     JSON.stringify(process.argv.slice(2)));\n"
    "process.exitCode = 7;\n";
// Starts a command by name and tells what came of it. Of a command that
// did not start, Node 18 gave stdout null, Node 22 and 24 leave it undefined.
constexpr const char* spawner_script =
    "const r = require('child_process').spawnSync(process.argv[2], process.argv.slice(3),\n"
    "                                             { encoding: 'utf8' });\n"
    "process.stdout.write(JSON.stringify({ status: r.status, stdout: r.stdout ?? null,\n"
    "                                      error: r.error ? r.error.code : null }));\n";
// A spawnSync that cannot start its child says so in words of its own.
constexpr const char* spawn_failed = "spawnSync could not start inner: ";
constexpr const char* outer_script =
    "const r = require('child_process').spawnSync('inner', ['from outer'], { stdio: 'inherit' });\n"
    "if (r.error) process.stderr.write('spawnSync could not start inner: ' + r.error.code);\n"
    "process.exit(r.status === null ? 99 : r.status);\n";
constexpr const char* inner_script =
    "process.stdout.write('inner saw ' + JSON.stringify(process.argv.slice(2)));\n"
    "process.exit(17);\n";
// Wait for Ctrl+C, for as long as it takes (the harness's hang limit ends
// a run it never reaches), telling when they are ready for it: one handles
// it, and exits with 42, once the file its second argument names (if any)
// exists.
constexpr const char* sigint_script =
    "const fs = require('fs');\n"
    "const [ready, after] = process.argv.slice(2);\n"
    "const leave = () =>\n"
    "  !after || fs.existsSync(after) ? process.exit(42) : setTimeout(leave, 10);\n"
    "process.on('SIGINT', leave);\n"
    "fs.writeFileSync(ready, 'ready');\n"
    "setInterval(() => {}, 1000);\n";
constexpr const char* unhandled_script =
    "require('fs').writeFileSync(process.argv[2], 'ready');\n"
    "setInterval(() => {}, 1000);\n";

class RealNode : public WineTest, public ::testing::WithParamInterface<NodeLine> {
protected:
    fs::path bin() const { return scratch() / "project" / "node_modules" / ".bin"; }
    fs::path package() const { return scratch() / "project" / "node_modules" / "pkg"; }
    std::u16string node_directory() const {
        return dos_path_of(fs::path(GetParam().image).parent_path());
    }

    // A command of the package pkg, its script node_modules/pkg/COMMAND.js,
    // linked as pel links it: `pelx link` writes node_modules/.bin/COMMAND.exe
    // (this build's shim) and its bin metadata from the package's
    // package.json and the script's #! line.
    void add_command(const std::string& command, const std::string& script) {
        write_file(package() / (command + ".js"), "#!/usr/bin/env node\n" + script);
        bins_ += (bins_.empty() ? "\"" : ", \"") + command + "\": \"" + command + ".js\"";
        write_file(package() / "package.json", "{\"name\": \"pkg\", \"bin\": {" + bins_ + "}}\n");
        RunOptions quiet;
        wine::ProcessResult link = wine::run_program(
            {PEL_PELX, "link", bin().parent_path().string(), "--shim", PEL_SHIM_IMAGE}, quiet);
        if (!WIFEXITED(link.wait_status) || WEXITSTATUS(link.wait_status) != 0 ||
            !fs::exists(bin() / (command + ".exe"))) {
            throw std::runtime_error("pelx link failed: " + link.standard_error);
        }
    }
    std::u16string shim_line(const std::string& command) const {
        return u"\"" + dos_path_of(bin() / (command + ".exe")) + u"\"";
    }
    // The command line that starts the command's script with node itself.
    std::u16string direct_line(const std::string& command) const {
        return u"node \"" + dos_path_of(package() / (command + ".js")) + u"\"";
    }

    // A directory holding node.exe under the given name; a hard link where
    // the file system allows one.
    fs::path runtime_directory(const std::string& name, const std::string& file_name) const {
        fs::path directory = scratch() / name;
        fs::create_directories(directory);
        std::error_code no_link;
        fs::create_hard_link(GetParam().image, directory / file_name, no_link);
        if (no_link) fs::copy_file(GetParam().image, directory / file_name);
        return directory;
    }

    // Runs the command lines one after the other, their output in files,
    // with node's directory on the PATH unless `options` sets WINEPATH.
    std::vector<BatchRun> run_all(const std::vector<std::u16string>& command_lines,
                                  RunOptions options = {}) {
        options.environment.emplace("WINEPATH", narrow(node_directory()));
        wine::BatchOptions batch;
        batch.run = options;
        batch.drivers = 2;
        // A script's spawnSync gets an error for its child where Wine could
        // not bring the child up.
        std::vector<BatchRun> runs = run_batch_again_where_wine_failed(
            command_lines, scratch(), "batch" + std::to_string(++batches_), batch, {spawn_failed});
        for (const BatchRun& run : runs) {
            EXPECT_FALSE(run.timed_out);
            EXPECT_TRUE(run.exit_code.has_value()) << "stderr: " << run.standard_error;
        }
        return runs;
    }
    // Each tail after the command through the shim and after node started
    // directly, in pairs of runs.
    std::vector<std::pair<BatchRun, BatchRun>> through_shim_and_directly(
        const std::string& command, const std::vector<std::u16string>& tails) {
        std::vector<std::u16string> lines;
        for (const std::u16string& tail : tails) {
            lines.push_back(shim_line(command) + tail);
            lines.push_back(direct_line(command) + tail);
        }
        std::vector<BatchRun> runs = run_all(lines);
        std::vector<std::pair<BatchRun, BatchRun>> pairs;
        for (size_t i = 0; i < tails.size(); ++i) pairs.emplace_back(runs[2 * i], runs[2 * i + 1]);
        return pairs;
    }
    BatchRun run_one(const std::u16string& command_line, const RunOptions& options = {}) {
        return run_all({command_line}, options).at(0);
    }

private:
    int batches_ = 0;
    std::string bins_;  // the "bin" entries of the package's package.json
};

TEST_P(RealNode, ArgumentsArriveAsTyped) {
    std::u16string long_argument;
    for (size_t i = 0; long_argument.size() < 8000; ++i) {
        long_argument += static_cast<char16_t>(u'a' + i % 26);
    }
    struct Row {
        const char* name;
        std::u16string tail;
        std::vector<std::u16string> expected;
    } rows[] = {
        {"plain words", u" alpha beta gamma", {u"alpha", u"beta", u"gamma"}},
        {"spaces inside quotes", u" \"a b\" \"  two  spaces  \"", {u"a b", u"  two  spaces  "}},
        {"runs of backslashes before a quote",
         uR"( a\\\"b "c\\" d\\\\"e f")",
         {uR"(a\"b)", uR"(c\)", uR"(d\\e f)"}},
        {"runs of backslashes at the end",
         uR"( x\ y\\ "z\\" w\\\)",
         {uR"(x\)", uR"(y\\)", uR"(z\)", uR"(w\\\)"}},
        {"empty arguments", u" a \"\" b \"\"", {u"a", u"", u"b", u""}},
        {"tabs", u" a\tb \"c\td\"\t", {u"a", u"b", u"c\td"}},
        {"trailing spaces", u" a \"b  \"   ", {u"a", u"b  "}},
        {"beyond ASCII and outside the BMP",
         u" \u00e9t\u00e9 \u4e2d\u6587 \U0001F600 \"\U00010348 x\"",
         {u"\u00e9t\u00e9", u"\u4e2d\u6587", u"\U0001F600", u"\U00010348 x"}},
        {"%PATH%, ^ and & taken literally",
         u" %PATH% a^b ^ a&b|c \"^&\"",
         {u"%PATH%", u"a^b", u"^", u"a&b|c", u"^&"}},
        {"one argument of 8,000 characters", u" " + long_argument, {long_argument}},
    };
    add_command("args", args_script);
    std::vector<std::u16string> tails;
    for (const Row& row : rows) tails.push_back(row.tail);
    auto runs = through_shim_and_directly("args", tails);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto& [shim, direct] = runs[i];
        EXPECT_EQ(shim.standard_output, direct.standard_output);
        EXPECT_EQ(direct.standard_output, json_array(rows[i].expected));
        EXPECT_EQ(shim.standard_error, "");
        EXPECT_EQ(shim.exit_code, 0u);
    }
}

TEST_P(RealNode, ExitCodesComeBackAsNodeGivesThem) {
    struct Row {
        std::u16string tail;
        uint32_t expected;
    } rows[] = {
        {u" exit 0", 0},     {u" exit 1", 1},     {u" exit 42", 42}, {u" exit 255", 255},
        {u" exit 256", 256}, {u" exitCode 3", 3}, {u" throw", 1},  // an uncaught exception
    };
    add_command("exit", exit_script);
    std::vector<std::u16string> tails;
    for (const Row& row : rows) tails.push_back(row.tail);
    auto runs = through_shim_and_directly("exit", tails);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(narrow(rows[i].tail));
        const auto& [shim, direct] = runs[i];
        EXPECT_EQ(direct.exit_code, rows[i].expected);
        EXPECT_EQ(shim.exit_code, direct.exit_code);
        EXPECT_EQ(shim.standard_error, direct.standard_error);
    }
    EXPECT_NE(runs[6].first.standard_error.find("thrown on purpose"), std::string::npos);
}

TEST_P(RealNode, StandardHandlesCarryEveryByte) {
    add_command("handles", handles_script);
    // 1 MiB of every byte value, in an order that a lost or repeated block
    // would show.
    std::string input(1 << 20, '\0');
    uint32_t state = 12345;
    for (char& byte : input) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    fs::path input_file = scratch() / "input.bin";
    write_file(input_file, input);
    RunOptions from_file;
    from_file.standard_input_file = input_file;

    BatchRun read_whole = run_one(shim_line("handles") + u" stdin", from_file);
    EXPECT_EQ(read_whole.standard_output.size(), input.size());
    EXPECT_TRUE(read_whole.standard_output == input) << "standard input did not come back whole";
    EXPECT_EQ(read_whole.standard_error, "read 1048576 bytes\n");
    EXPECT_EQ(read_whole.exit_code, 0u);

    BatchRun every_byte = run_one(shim_line("handles") + u" bytes");
    std::string every(256, '\0');
    for (int value = 0; value < 256; ++value) every[value] = static_cast<char>(value);
    EXPECT_EQ(every_byte.standard_output, every);
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "standard error line\n";
    EXPECT_TRUE(every_byte.standard_error == lines)
        << "standard error holds " << every_byte.standard_error.size() << " bytes";
    EXPECT_EQ(every_byte.exit_code, 0u);
}

TEST_P(RealNode, ChildSeesTheShimsEnvironmentAndDirectory) {
    add_command("environment", environment_script);
    fs::path elsewhere = scratch() / "elsewhere";
    fs::create_directories(elsewhere);
    RunOptions options;
    options.working_directory = elsewhere;
    options.environment["PEL_NODE_TEST"] = "two  spaces, \"quotes\", %PATH% and ^";

    BatchRun run = run_one(shim_line("environment"), options);

    EXPECT_EQ(run.standard_output,
              json_array({dos_path_of(elsewhere), u"two  spaces, \"quotes\", %PATH% and ^"}));
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.exit_code, 0u);
}

TEST_P(RealNode, FallsBackToTheRuntimeOrReportsBothMissing) {
    add_command("named", named_script);
    RunOptions pel_only;
    pel_only.environment["WINEPATH"] =
        narrow(dos_path_of(runtime_directory("pel-only", "pel.exe")));
    RunOptions neither;
    fs::create_directories(scratch() / "empty");
    neither.environment["WINEPATH"] = narrow(dos_path_of(scratch() / "empty"));

    BatchRun fallback = run_one(shim_line("named") + u" \"a b\" c", pel_only);
    EXPECT_EQ(fallback.standard_output, "pel.exe [\"a b\",\"c\"]");
    EXPECT_EQ(fallback.standard_error, "");
    EXPECT_EQ(fallback.exit_code, 7u);

    BatchRun missing = run_one(shim_line("named") + u" \"a b\" c", neither);
    EXPECT_EQ(missing.standard_error, report_of(FailureCode::runtime_not_installed));
    EXPECT_EQ(missing.standard_output, "");
    EXPECT_EQ(missing.exit_code, 255u);
}

TEST_P(RealNode, NodeStartsTheCommandByNameOnlyAsAnExe) {
    add_command("tool", named_script);
    write_file(scratch() / "spawner.js", spawner_script);
    // Beside it, a .bin that holds only the batch-file shim of the same command.
    fs::path batch_bin = scratch() / "batch-only" / ".bin";
    write_file(batch_bin / "tool.cmd",
               "@node \"%~dp0\\..\\..\\project\\node_modules\\pkg\\tool.js\" %*\r\n");
    std::u16string spawner =
        u"node \"" + dos_path_of(scratch() / "spawner.js") + u"\" tool \"a b\" c";
    RunOptions with_exe;
    with_exe.environment["WINEPATH"] = narrow(dos_path_of(bin()) + u";" + node_directory());
    RunOptions with_cmd;
    with_cmd.environment["WINEPATH"] = narrow(dos_path_of(batch_bin) + u";" + node_directory());

    BatchRun exe = run_one(spawner, with_exe);
    EXPECT_EQ(exe.standard_output,
              "{\"status\":7,\"stdout\":\"node.exe [\\\"a b\\\",\\\"c\\\"]\",\"error\":null}");
    EXPECT_EQ(exe.exit_code, 0u);

    // What Node answers: the file is not found, for Node looks for programs,
    // not batch files. Only an .exe shim serves a caller like this one.
    BatchRun cmd = run_one(spawner, with_cmd);
    EXPECT_EQ(cmd.standard_output, "{\"status\":null,\"stdout\":null,\"error\":\"ENOENT\"}");
    EXPECT_EQ(cmd.exit_code, 0u);

    // Named with its extension, the batch file is refused without a shell:
    // EINVAL, on every line pinned here (Node.js 18.20.2 and later).
    std::u16string by_extension =
        u"node \"" + dos_path_of(scratch() / "spawner.js") + u"\" tool.cmd \"a b\" c";
    BatchRun named_cmd = run_one(by_extension, with_cmd);
    EXPECT_EQ(named_cmd.standard_output, "{\"status\":null,\"stdout\":null,\"error\":\"EINVAL\"}");
    EXPECT_EQ(named_cmd.exit_code, 0u);
}

TEST_P(RealNode, InnerExitCodeReachesTheOuterCaller) {
    add_command("outer", outer_script);
    add_command("inner", inner_script);
    RunOptions options;
    options.environment["WINEPATH"] = narrow(dos_path_of(bin()) + u";" + node_directory());

    BatchRun run = run_one(shim_line("outer"), options);

    EXPECT_EQ(run.standard_output, "inner saw [\"from outer\"]");
    EXPECT_EQ(run.standard_error, "");
    EXPECT_EQ(run.exit_code, 17u);
}

TEST_P(RealNode, CtrlCOnARealConsoleReachesTheChild) {
    add_command("sigint", sigint_script);
    add_command("unhandled", unhandled_script);
    // The conventional batch-file shim of the handling command.
    write_file(bin() / "sigint.cmd", "@ECHO off\r\nnode \"%~dp0\\..\\pkg\\sigint.js\" %*\r\n");
    RunOptions options;
    options.environment["WINEPATH"] = narrow(node_directory());
    fs::path ready = scratch() / "ready";
    std::u16string ready_word = u" \"" + dos_path_of(ready) + u"\"";
    auto interrupt = [&](const std::u16string& command_line, const std::string& tag) {
        console::InterruptedRun run =
            console::interrupt_on_console(command_line, scratch(), tag, ready, options);
        EXPECT_TRUE(run.ready) << tag << ": the script never told it was ready";
        EXPECT_FALSE(run.timed_out) << tag << ": still running after Ctrl+C";
        EXPECT_TRUE(run.exit_code.has_value()) << tag << ": " << run.standard_error;
        return run;
    };

    // The shim ignores Ctrl+C and waits; the child handles it and its code
    // comes back.
    console::InterruptedRun handled = interrupt(shim_line("sigint") + ready_word, "shim-handled");
    EXPECT_EQ(handled.exit_code, 42u);
    EXPECT_EQ(handled.standard_error, "");
    console::InterruptedRun handled_direct =
        interrupt(direct_line("sigint") + ready_word, "direct-handled");
    EXPECT_EQ(handled_direct.exit_code, 42u);

    // Unhandled, Ctrl+C ends Node as it ends Node started directly, with
    // the code of a process ended by Ctrl+C, which it would give the shim
    // ended by Ctrl+C too: the 42 above is what shows that the shim stays and
    // waits.
    console::InterruptedRun unhandled =
        interrupt(shim_line("unhandled") + ready_word, "shim-unhandled");
    console::InterruptedRun unhandled_direct =
        interrupt(direct_line("unhandled") + ready_word, "direct-unhandled");
    EXPECT_EQ(unhandled_direct.exit_code, wine::control_c_exit_code);
    EXPECT_EQ(unhandled.exit_code, unhandled_direct.exit_code);
    EXPECT_EQ(unhandled.standard_error, unhandled_direct.standard_error);

    // What a batch-file shim gives today: cmd.exe, also on the console, is
    // ended by the same Ctrl+C (Wine 8's cmd.exe ends with 0 instead), and
    // the child's 42 is lost. The child leaves only once the driver has told
    // how cmd.exe ended (its result file is there): which of the two takes
    // the Ctrl+C first, which load decides, then changes nothing.
    std::u16string cmd_ended = u" \"" + dos_path_of(scratch() / "batch-handled.result") + u"\"";
    console::InterruptedRun batch =
        interrupt(u"cmd /s /c \"\"" + dos_path_of(bin() / "sigint.cmd") + u"\"" + ready_word +
                      cmd_ended + u"\"",
                  "batch-handled");
    EXPECT_EQ(batch.exit_code, wine::control_c_exit_code);
}

std::vector<NodeLine> lines_that_start() {
    std::vector<NodeLine> lines;
    for (const NodeLine& line : node_lines) {
        if (starts_under_this_wine(line.line)) lines.push_back(line);
    }
    return lines;
}
INSTANTIATE_TEST_SUITE_P(Lines, RealNode, ::testing::ValuesIn(lines_that_start()),
                         [](const ::testing::TestParamInfo<NodeLine>& info) {
                             return line_name(info.param.line);
                         });

// What each line does when it is started at all, here: exits with the code
// it is given, or, for a line this Wine cannot start, stops with V8's
// refusal. That one is run alone on the driver's own handles, for Wine
// tells of the crash there too.
class NodeStart : public WineTest {};
TEST_F(NodeStart, EachLineStartsOrFailsAsKnownForThisWine) {
    for (const NodeLine& line : node_lines) {
        SCOPED_TRACE(line_name(line.line));
        std::u16string command_line =
            u"\"" + dos_path_of(line.image) +
            u"\" -e \"process.stdout.write(process.version); process.exit(300)\"";
        if (starts_under_this_wine(line.line)) {
            wine::BatchOptions batch;
            BatchRun started = wine::run_batch_through_driver({command_line}, scratch(),
                                                              line_name(line.line), batch)
                                   .at(0);
            EXPECT_EQ(started.standard_output.rfind("v" + std::to_string(line.line) + ".", 0), 0u)
                << started.standard_output;
            EXPECT_EQ(started.exit_code, 300u);
        } else {
            DriverRun refused = run(command_line);
            EXPECT_NE(refused.process.standard_error.find(
                          "Fatal process out of memory: SegmentedTable::InitializeTable"),
                      std::string::npos)
                << refused.process.standard_error;
            EXPECT_EQ(refused.process.standard_output, "");
            EXPECT_NE(refused.exit_code, 300u);
        }
    }
}

}  // namespace
}  // namespace e2e
