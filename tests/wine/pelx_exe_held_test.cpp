// pelx.exe where Windows holds files: a shim's running image put aside and
// removed later, pelx pruning through its own shim (in a .bin and in the
// global prefix), and pelx.exe write onto a file another program holds
// open, waiting, stopped by Ctrl+C, giving up after five seconds.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <thread>

#include "pelx_exe_fixture.h"
#include "tmux_console.h"

namespace e2e {
namespace {

// A program that keeps `file` open without sharing its removal, as a virus
// scanner or an editor may: cmd.exe writing its output into it while it
// waits for input. `file`'s name must be unique to the test, since it finds
// cmd.exe among the processes.
struct FileHolder {
    std::thread thread;
    std::optional<pid_t> cmd;

    explicit FileHolder(const fs::path& file) {
        thread = std::thread([file] {
            RunOptions holding;
            holding.standard_input_held_open = true;
            // How cmd.exe ends, once it is killed, is no part of any test.
            wine::run_program({PEL_WINE64, "cmd", "/c", "set /p x= >" + narrow(dos_path_of(file))},
                              holding);
        });
        cmd = process_with(file.filename().string(), wine::hang_limit);
        auto deadline = std::chrono::steady_clock::now() + wine::hang_limit;
        while (cmd && !fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
    }
    ~FileHolder() {
        if (cmd) kill(*cmd, SIGKILL);
        thread.join();
    }
};

// The tries at a rename in Wine's own trace of a run: the time of each, in
// milliseconds of Wine's clock, and what the run wrote on standard error
// besides the trace. A line of the trace may stand in the middle of a line
// of the program's own. Only MoveFileWithProgressW calls naming `marker` are
// tries.
struct Tries {
    std::vector<uint64_t> at_ms;
    std::string rest;
};
Tries tries_in(const std::string& standard_error, const std::string& marker) {
    // "SECONDS.MILLISECONDS:THREAD:trace:CHANNEL:FUNCTION ARGUMENTS\n"
    static const std::regex trace_line(R"( *(\d+)\.(\d{3}):[0-9a-f]+:trace:\w+:(\w+)[^\n]*\n)");
    Tries tries;
    size_t end = 0;
    for (auto line = std::sregex_iterator(standard_error.begin(), standard_error.end(), trace_line);
         line != std::sregex_iterator(); ++line) {
        const std::smatch& parts = *line;
        tries.rest += standard_error.substr(end, parts.position() - end);
        end = parts.position() + parts.length();
        if (parts[3] == "MoveFileWithProgressW" && parts.str().find(marker) != std::string::npos) {
            tries.at_ms.push_back(std::stoull(parts[1]) * 1000 + std::stoull(parts[2]));
        }
    }
    tries.rest += standard_error.substr(end);
    return tries;
}

// An old image put aside: .pelx-old-PROCESS-NUMBER.
bool is_put_aside(const std::string& name) { return name.starts_with(".pelx-old-"); }

// A package whose command is pelx.exe itself, a Windows program its shim runs
// directly, as the hook of a package manager starts it (`pelx link --prune`
// finds .bin\pelx.exe first on the PATH); and a package of two commands, which
// a test removes.
void write_pelx_and_gone(const fs::path& node_modules) {
    write_file(node_modules / "pelx-tool" / "package.json",
               R"({"name": "pelx-tool", "bin": {"pelx": "pelx.exe"}})");
    fs::copy_file(PEL_PELX_EXE, node_modules / "pelx-tool" / "pelx.exe");
    write_file(node_modules / "gone" / "package.json",
               R"({"name": "gone", "bin": {"gone": "cli.js", "gone-too": "cli.js"}})");
    write_file(node_modules / "gone" / "cli.js", "#!/usr/bin/env node\n");
}

// A shim whose target still runs holds its image open; linking a new image
// puts the running one aside, and the next run, once it has ended, removes it.
TEST_F(PelxExeTest, RelinksWhileAShimRuns) {
    fs::path node_modules = scratch() / "pr\u00f8j" / "node_modules";
    write_packages(node_modules);
    std::u16string node_modules_dos = dos_form(scratch(), "pr\u00f8j/node_modules");
    fs::path bin = node_modules / ".bin";
    // A second image: the shim with one byte more, which Windows ignores.
    fs::path new_image = scratch() / "new-shim.exe";
    write_file(new_image, file_bytes(PEL_SHIM_IMAGE) + "\n");
    ASSERT_EQ(windows_pelx({{u"link", node_modules_dos}}, scratch())[0].status, 0u);

    // The probe, as node, reads standard input, which the harness holds open
    // until the probe is ended here.
    const std::string marker = "still-running-" + std::to_string(getpid());
    wine::BatchOptions running;
    running.run.environment["WINEPATH"] =
        narrow(dos_path_of(program_directory("path", {"node.exe"})));
    running.run.environment["PROBE_STDIN"] = "1";
    running.run.standard_input_held_open = true;
    std::vector<wine::BatchRun> shim_runs;
    std::thread shim([&] {
        shim_runs =
            wine::run_batch_through_driver({argument_of(node_modules_dos + u"\\.bin\\greet.exe") +
                                            u" " + fs::path(marker).u16string()},
                                           scratch(), "running", running);
    });
    std::optional<pid_t> probe = process_with(marker, wine::hang_limit);
    std::vector<Ran> relinked;
    if (probe) {
        relinked = windows_pelx({{u"link", node_modules_dos, u"--shim", dos_path_of(new_image)}},
                                scratch());
        kill(*probe, SIGKILL);
    }
    shim.join();
    ASSERT_TRUE(probe.has_value()) << "the shim's child never started";

    ASSERT_EQ(relinked.size(), 1u);
    EXPECT_NE(relinked[0].out.find("linked 0, changed 3, unchanged 0"), std::string::npos)
        << relinked[0].out << relinked[0].err;
    EXPECT_EQ(relinked[0].status, 0u);
    for (const char* name : {"greet.exe", "native.exe"}) {
        EXPECT_TRUE(file_bytes(bin / name) == file_bytes(new_image)) << name << " is not new";
    }
    // Windows keeps a running image from being replaced or removed, and so
    // does Wine: the old one was put aside.
    auto put_aside = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(bin)) {
            count += entry.path().filename().string().starts_with(".pelx-old-");
        }
        return count;
    };
    EXPECT_GT(put_aside(), 0);
    ASSERT_EQ(shim_runs.size(), 1u);
    EXPECT_TRUE(shim_runs[0].exit_code.has_value()) << "the shim did not end with its child";

    std::vector<Ran> again =
        windows_pelx({{u"link", node_modules_dos, u"--shim", dos_path_of(new_image)}}, scratch());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].out.find("linked 0, changed 0, unchanged 3"), std::string::npos)
        << again[0].out;
    EXPECT_EQ(put_aside(), 0);
    // The new shim runs its target.
    RunOptions options;
    options.environment["WINEPATH"] = narrow(dos_path_of(scratch() / "path"));
    DriverRun result = run(argument_of(node_modules_dos + u"\\.bin\\greet.exe") + u" x", options);
    expect_probe_ran(result,
                     ProbeSaw{u"node \"" + node_modules_dos + u"\\greeter\\bin\\greet.js\" x",
                              dos_path_of(scratch())});
}

// pelx.exe write stopped by Ctrl+C on its console while its temporary file
// exists leaves no temporary file. It is held there by a program that keeps
// the file being replaced open without sharing its removal, which pelx.exe
// waits for: cmd.exe writing its output into it while it waits for input.
TEST_F(PelxExeTest, WriteStoppedByCtrlCOnItsConsoleLeavesNoTemporaryFile) {
    const std::string marker = "held-" + std::to_string(getpid());
    fs::path directory = scratch() / "ctrl-c";
    fs::create_directories(directory);
    fs::path held = directory / (marker + ".pelx");
    std::optional<FileHolder> holder(std::in_place, held);
    std::optional<pid_t> cmd = holder->cmd;

    // Ready once the temporary file is there.
    fs::path ready = scratch() / "temporary-file-made";
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching) {
            for (const auto& entry : fs::directory_iterator(directory)) {
                if (entry.path().filename().string().find(".pelx-tmp-") != std::string::npos) {
                    write_file(ready, "");
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    });
    console::InterruptedRun run;
    if (cmd && fs::exists(held)) {
        run = console::interrupt_on_console(argument_of(dos_path_of(PEL_PELX_EXE)) + u" write " +
                                                argument_of(dos_path_of(held)) + u" --target a.js",
                                            scratch(), "write-ctrl-c", ready, RunOptions{});
    }
    watching = false;
    watcher.join();
    holder.reset();
    ASSERT_TRUE(cmd.has_value()) << "cmd.exe never started";
    EXPECT_TRUE(run.ready) << "no temporary file appeared: " << run.standard_error;
    EXPECT_FALSE(run.timed_out);
    // Ended by Ctrl+C, not by giving up on the held file.
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(directory)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{held.filename().string()});
}

// pelx.exe write onto a file that another program holds open without
// sharing its removal tries again for five seconds by the clock, and then
// gives up with the system's reason. The tries are read from Wine's trace of
// pelx.exe, with the times Wine's clock gives them in that one run: a loaded
// machine, which slows each try and each start of Wine, can only make the
// tries fewer and the span between the first and the last no shorter.
TEST_F(PelxExeTest, WriteOntoAHeldFileTriesForFiveSecondsByTheClock) {
    // What pelx.exe is built to do: a try every 20 ms for 5 s.
    constexpr uint64_t held_wait_ms = 5000, pause_ms = 20;
    // Wine's clock for the trace and the tick pelx.exe reads may stand apart
    // by one update of the tick, 16 ms; this much is allowed either way.
    constexpr uint64_t clock_slack_ms = 50;
    fs::path directory = scratch() / "held";
    fs::create_directories(directory);
    const std::string marker = "held-" + std::to_string(getpid());
    fs::path held = directory / (marker + ".pelx");
    FileHolder holder(held);
    ASSERT_TRUE(holder.cmd.has_value()) << "cmd.exe never started";
    ASSERT_TRUE(fs::exists(held));

    // Started directly, not through the driver, whose own trace would join it.
    RunOptions options;
    options.environment["WINEDEBUG"] = "-all,+timestamp,trace+file";
    wine::ProcessResult run = wine::run_windows_program(
        PEL_PELX_EXE, {"write", narrow(dos_path_of(held)), "--target", "a.js"}, options);
    Tries tries = tries_in(run.standard_error, marker);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(tries.rest,
              "pelx write: cannot write " + narrow(dos_path_of(held)) + ": Access denied\n");
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 2)
        << "wait status " << run.wait_status;
    ASSERT_GE(tries.at_ms.size(), 2u) << "no try again";
    uint64_t span_ms = tries.at_ms.back() - tries.at_ms.front();
    std::cout << tries.at_ms.size() << " tries in " << span_ms << " ms\n";
    // The last try comes once the five seconds have passed...
    EXPECT_GE(span_ms + clock_slack_ms, held_wait_ms);
    // ... and no later than one pause and one try after; on a loaded
    // machine those may take far longer than their 20 ms, but not five
    // seconds: a wait of another length, or one counted in tries that load
    // stretches, ends past this.
    EXPECT_LT(span_ms, 2 * held_wait_ms);
    // A pause between any two tries: at most one try for every pause.
    EXPECT_LE(tries.at_ms.size(), (span_ms + clock_slack_ms) / pause_ms + 1);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(directory)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{held.filename().string()});
}

// pelx started through its own shim: while the shim runs, its image is
// running, and every NAME.exe of the folder is a hard link of that image, so
// Windows lets none of them be removed. Pruning a removed package's commands
// then puts their images aside and ends 0, the names gone; a later run that
// no shim of the folder starts removes what was put aside. In a .bin, and in
// npm's global prefix, where pelx.exe lies beside the commands it prunes.
TEST_F(PelxExeTest, PrunesThroughItsOwnShim) {
    struct Case {
        const char* name;
        fs::path node_modules;
        fs::path folder;  // where the shims lie
        std::u16string folder_dos;
        std::vector<std::u16string> link;
    };
    const fs::path project = "pr\u00f8j";
    const fs::path prefix = scratch() / "global" / "npm";
    const Case cases[] = {
        {"a .bin",
         scratch() / project / "node_modules",
         scratch() / project / "node_modules" / ".bin",
         dos_form(scratch(), project / "node_modules" / ".bin"),
         {u"link", dos_form(scratch(), project / "node_modules"), u"--prune"}},
        {"the global prefix",
         prefix / "node_modules",
         prefix,
         dos_path_of(prefix),
         {u"link", u"--global", dos_path_of(prefix), u"--prune"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_pelx_and_gone(c.node_modules);
        std::vector<Ran> linked = windows_pelx({c.link}, scratch());
        ASSERT_EQ(linked.at(0).status, 0u) << linked[0].out << linked[0].err;
        ASSERT_TRUE(fs::exists(c.folder / "gone.exe") && fs::exists(c.folder / "pelx.exe"));
        fs::remove_all(c.node_modules / "gone");

        std::u16string through_shim = argument_of(c.folder_dos + u"\\pelx.exe");
        for (const std::u16string& word : c.link) through_shim += u" " + argument_of(word);
        wine::BatchOptions options;
        options.run.working_directory = scratch();
        std::vector<wine::BatchRun> pruned =
            wine::run_batch_through_driver({through_shim}, scratch(), "own-shim", options);
        ASSERT_EQ(pruned.size(), 1u);
        EXPECT_EQ(pruned[0].exit_code, 0u) << pruned[0].standard_error;
        EXPECT_EQ(pruned[0].standard_error, "");
        EXPECT_NE(pruned[0].standard_output.find("pruned gone-too: no package gives it\n"
                                                 "pruned gone: no package gives it\n"),
                  std::string::npos)
            << pruned[0].standard_output;
        EXPECT_NE(pruned[0].standard_output.find("unchanged 1, refused 0, skipped 0, conflicts 0, "
                                                 "pruned 2, failed 0"),
                  std::string::npos)
            << pruned[0].standard_output;
        // The two images, which ran as the shim's, lie aside; their bin
        // metadata is gone.
        std::vector<std::string> left = names_in(c.folder);
        EXPECT_EQ(std::count_if(left.begin(), left.end(), is_put_aside), 2)
            << testing::PrintToString(left);
        std::erase_if(left, is_put_aside);
        std::vector<std::string> kept = {"pelx.exe", "pelx.pelx"};
        if (c.folder == prefix) kept.insert(kept.begin(), "node_modules");
        EXPECT_EQ(left, kept);

        // A run of pelx.exe itself, with no shim of the folder running.
        std::vector<Ran> later = windows_pelx({c.link}, scratch());
        EXPECT_EQ(later.at(0).status, 0u) << later[0].err;
        EXPECT_NE(later[0].out.find("unchanged 1, refused 0, skipped 0, conflicts 0, pruned 0, "
                                    "failed 0"),
                  std::string::npos)
            << later[0].out;
        EXPECT_EQ(names_in(c.folder), kept);
    }
}
}  // namespace
}  // namespace e2e
