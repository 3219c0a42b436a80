// pelx.exe, the Windows build of pelx, held to the host pelx: the same
// command lines give the same output, exit status and files, with the
// arguments read as UTF-16 and every form of Windows path a user may give;
// and the trees it links, whose shims run their targets.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "scripted/scripted_process.h"
#include "tmux_console.h"

namespace e2e {
namespace {

// `word` as one argument of a Windows command line, in the form the C
// run-time splits back into exactly `word`.
std::u16string argument_of(const std::u16string& word) {
    if (!word.empty() && word.find_first_of(u" \t\"") == std::u16string::npos) return word;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t unit : word) {
        if (unit == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(unit == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out += unit;
    }
    out.append(backslashes * 2, u'\\');
    return out + u"\"";
}

// A relative path with Windows' separators.
std::u16string windows_relative(const fs::path& relative) {
    std::u16string text = relative.u16string();
    for (char16_t& unit : text) {
        if (unit == u'/') unit = u'\\';
    }
    return text;
}

// A path below `base` (ASCII) as pelx.exe sees it through drive Z:.
std::u16string dos_form(const fs::path& base, const fs::path& relative) {
    return dos_path_of(base) + u"\\" + windows_relative(relative);
}

struct Ran {
    std::string out;
    std::string err;
    std::optional<uint32_t> status;
};

class PelxExeTest : public WineTest {
protected:
    // The host pelx with `words`, in `directory`.
    static Ran host_pelx(const std::vector<std::u16string>& words, const fs::path& directory) {
        std::vector<std::string> argv = {PEL_PELX};
        for (const std::u16string& word : words) argv.push_back(utf8_of(word));
        RunOptions options;
        options.working_directory = directory;
        wine::ProcessResult result = wine::run_program(argv, options);
        EXPECT_TRUE(WIFEXITED(result.wait_status)) << "host pelx did not end normally";
        return Ran{result.standard_output, result.standard_error,
                   static_cast<uint32_t>(WEXITSTATUS(result.wait_status))};
    }

    // pelx.exe with each line of `lines` as its exact arguments, one run
    // after the other in one driver, in `directory`.
    std::vector<Ran> windows_pelx(
        const std::vector<std::vector<std::u16string>>& lines, const fs::path& directory,
        std::chrono::milliseconds per_run_limit = wine::BatchOptions{}.per_run_limit) {
        std::vector<std::u16string> command_lines;
        for (const std::vector<std::u16string>& words : lines) {
            std::u16string command_line = argument_of(dos_path_of(PEL_PELX_EXE));
            for (const std::u16string& word : words) command_line += u" " + argument_of(word);
            command_lines.push_back(command_line);
        }
        wine::BatchOptions options;
        options.run.working_directory = directory;
        options.per_run_limit = per_run_limit;
        std::vector<Ran> ran;
        for (const wine::BatchRun& run :
             wine::run_batch_through_driver(command_lines, scratch(), "pelx", options)) {
            EXPECT_FALSE(run.timed_out);
            ran.push_back(Ran{run.standard_output, run.standard_error, run.exit_code});
        }
        return ran;
    }

    // scratch()/share as a share, \\SERVER\share, on a server named for
    // this test: tests run at once in one prefix, each with its own share.
    std::u16string share_of_scratch() {
        std::string server =
            std::string("pelx-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(server.begin(), server.end(), server.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        fs::path unc_server = wine::prefix() / "dosdevices" / "unc" / server;
        fs::create_directories(unc_server);
        fs::remove(unc_server / "share");
        fs::create_directories(scratch() / "share");
        fs::create_directory_symlink(scratch() / "share", unc_server / "share");
        return u"\\\\" + fs::path(server).u16string() + u"\\share\\";
    }
};

// The same words in a directory of each side's own, one after the other:
// each command's output and status, then every file left, byte for byte.
TEST_F(PelxExeTest, GivesTheHostsOutputAndFiles) {
    const std::u16string file = u"t\u00f6\u00f6l \u540d.pelx";
    const std::u16string image = u"C:\\p \u00e4\\node_modules\\.bin\\t\u00f6\u00f6l.exe";
    const std::vector<std::vector<std::u16string>> lines = {
        {u"write", file, u"--target", u"pkg \u00fc\\cli.js", u"--interpreter", u"node --flag",
         u"--node"},
        {u"show", file},
        {u"show", file, u"--json"},
        {u"explain", file, u"--image", image, u"--command-line",
         u"t\u00f6\u00f6l \"a b\" c\\\\ \U0001F600"},
        {u"explain", file, u"--image", image, u"--command-line", u"t\u00f6\u00f6l x", u"--json"},
        // An outside-BMP character in the target, written over the first file.
        {u"write", file, u"--target=pkg\\\U0001F600.exe"},
        {u"show", file, u"--json"},
        {u"write", u"refused.pelx", u"--target", u"a.js", u"--node"},
        // Each system gives its own reason after the last ": ".
        {u"show", u"refused.pelx"},
        {u"write", u"--help"},
        {u"--help"},
        {u"explain", file, u"--unknown"},
        {u"frobnicate"},
        {},
    };
    fs::path host_directory = scratch() / "host \u00fc d";
    fs::path windows_directory = scratch() / "windows \u00fc d";
    fs::create_directories(host_directory);
    fs::create_directories(windows_directory);

    std::vector<Ran> windows = windows_pelx(lines, windows_directory);
    ASSERT_EQ(windows.size(), lines.size());
    for (size_t index = 0; index < lines.size(); ++index) {
        Ran host = host_pelx(lines[index], host_directory);
        std::string words = lines[index].empty() ? "" : utf8_of(lines[index][0]);
        if (lines[index].size() > 1) words += " " + utf8_of(lines[index][1]);
        SCOPED_TRACE("pelx " + words);
        EXPECT_EQ(windows[index].out, host.out);
        if (host.err.starts_with("pelx show: cannot read ")) {
            EXPECT_EQ(windows[index].err.substr(0, windows[index].err.rfind(": ")),
                      host.err.substr(0, host.err.rfind(": ")));
        } else {
            EXPECT_EQ(windows[index].err, host.err);
        }
        EXPECT_EQ(windows[index].status, host.status);
    }
    // The rows that show the file stand for nothing if it was never written.
    EXPECT_NE(file_bytes(host_directory / fs::path(file)), "");

    std::vector<std::string> host_names, windows_names;
    for (const auto& entry : fs::directory_iterator(host_directory)) {
        host_names.push_back(entry.path().filename().string());
    }
    for (const auto& entry : fs::directory_iterator(windows_directory)) {
        windows_names.push_back(entry.path().filename().string());
    }
    std::sort(host_names.begin(), host_names.end());
    std::sort(windows_names.begin(), windows_names.end());
    EXPECT_EQ(windows_names, host_names);
    for (const std::string& name : host_names) {
        EXPECT_EQ(file_bytes(windows_directory / name), file_bytes(host_directory / name)) << name;
    }
}

// Each form of path writes the file where Windows puts it, and show and
// explain read it back through the same form.
TEST_F(PelxExeTest, TakesEveryFormOfPath) {
    // Below 260 units in all only with the short base; each row's file
    // lies in a directory with spaces and characters outside ASCII.
    const fs::path named = "d\u00efr \u00fc/t\u00f6\u00f6l \u540d.pelx";
    fs::path deep = "l\u00f6ng p\u00e4th";
    while (dos_form(scratch(), deep).size() < 300) deep /= "a directory of twenty";
    deep /= named;

    // C: is the prefix's drive_c.
    fs::path drive_c_directory = "pelx-exe-test";
    fs::remove_all(wine::prefix() / "drive_c" / drive_c_directory);
    const std::u16string unc_share = share_of_scratch();

    struct Row {
        const char* name;
        std::u16string windows_path;
        fs::path linux_path;
    };
    const Row rows[] = {
        {"a drive letter", u"C:\\" + windows_relative(drive_c_directory / named),
         wine::prefix() / "drive_c" / drive_c_directory / named},
        {"a path of the \\\\?\\ form", u"\\\\?\\" + dos_form(scratch(), "verbatim" / named),
         scratch() / "verbatim" / named},
        {"a UNC path", unc_share + u"unc\\" + windows_relative(named),
         scratch() / "share" / "unc" / named},
        {"a UNC path of the \\\\?\\ form",
         u"\\\\?\\UNC" + unc_share.substr(1) + u"verbatim unc\\" + windows_relative(named),
         scratch() / "share" / "verbatim unc" / named},
        {"a path relative to the current directory, with forward slashes",
         fs::path("relative" / named).u16string(), scratch() / "relative" / named},
        {"a path of more than 260 units", dos_form(scratch(), deep), scratch() / deep},
        {"a long path of the \\\\?\\ form", u"\\\\?\\" + dos_form(scratch(), "v" / deep),
         scratch() / "v" / deep},
    };

    const std::vector<std::u16string> spec = {u"--target", u"pkg \u00fc\\cli.js", u"--interpreter",
                                              u"node", u"--node"};
    const std::vector<std::u16string> explain = {u"--image", u"C:\\p\\node_modules\\.bin\\t.exe",
                                                 u"--command-line", u"t \u00e4"};
    fs::path reference = scratch() / "reference.pelx";
    std::vector<std::u16string> write_reference = {u"write", reference.u16string()};
    write_reference.insert(write_reference.end(), spec.begin(), spec.end());
    ASSERT_EQ(host_pelx(write_reference, scratch()).status, 0u);
    Ran host_show = host_pelx({u"show", reference.u16string()}, scratch());
    std::vector<std::u16string> explain_reference = {u"explain", reference.u16string()};
    explain_reference.insert(explain_reference.end(), explain.begin(), explain.end());
    Ran host_explain = host_pelx(explain_reference, scratch());
    ASSERT_EQ(host_explain.status, 0u) << host_explain.err;

    std::vector<std::vector<std::u16string>> lines;
    for (const Row& row : rows) {
        fs::create_directories(row.linux_path.parent_path());
        std::vector<std::u16string> write = {u"write", row.windows_path};
        write.insert(write.end(), spec.begin(), spec.end());
        std::vector<std::u16string> explain_line = {u"explain", row.windows_path};
        explain_line.insert(explain_line.end(), explain.begin(), explain.end());
        lines.push_back(write);
        lines.push_back({u"show", row.windows_path});
        lines.push_back(explain_line);
    }
    std::vector<Ran> windows = windows_pelx(lines, scratch());
    ASSERT_EQ(windows.size(), lines.size());
    for (size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.name);
        const Ran& write = windows[index * 3];
        EXPECT_EQ(write.err, "");
        EXPECT_EQ(write.out, "wrote " + utf8_of(row.windows_path) + ", " +
                                 std::to_string(fs::file_size(reference)) + " bytes\n");
        EXPECT_EQ(write.status, 0u);
        ASSERT_TRUE(fs::exists(row.linux_path)) << row.linux_path;
        EXPECT_EQ(file_bytes(row.linux_path), file_bytes(reference));
        // Nothing but the file itself is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(row.linux_path.parent_path()),
                                fs::directory_iterator()),
                  1);
        const Ran& show = windows[index * 3 + 1];
        EXPECT_EQ(show.out, host_show.out);
        EXPECT_EQ(show.status, 0u);
        const Ran& explained = windows[index * 3 + 2];
        EXPECT_EQ(explained.out, host_explain.out);
        EXPECT_EQ(explained.status, 0u);
    }
}

// The C run-time hands pelx.exe its arguments as UTF-16; one that holds a
// surrogate without its pair has no UTF-8 form, and is refused by position.
TEST_F(PelxExeTest, RefusesAnArgumentWithALoneSurrogate) {
    std::vector<Ran> windows = windows_pelx(
        {{u"write", u"x.pelx", u"--target", std::u16string(u"a") + char16_t(0xD800) + u".js"}},
        scratch());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].err, "pelx: argument 4 is not valid UTF-16 (it holds a lone surrogate)\n");
    EXPECT_EQ(windows[0].out, "");
    EXPECT_EQ(windows[0].status, 2u);
    EXPECT_FALSE(fs::exists(scratch() / "x.pelx"));
}

// ---- pelx.exe link

// Twenty units a directory, to make paths as long as a test needs.
constexpr const char* long_name = "a directory of twenty";

// Packages of every way a command runs, and some that are refused or
// skipped; the probe is copied in as the direct program. greet's script
// lies in `script_directory` of its package.
void write_packages(const fs::path& node_modules, const fs::path& script_directory = "bin") {
    write_file(node_modules / "greeter" / "package.json",
               R"({"name": "greeter", "bin": {"greet": ")" + script_directory.string() +
                   R"(/greet.js"}})");
    write_file(node_modules / "greeter" / script_directory / "greet.js",
               "#!/usr/bin/env node\nhello()\n");
    write_file(node_modules / "@sc\u00f6pe" / "r\u00fcntime" / "package.json",
               R"({"name": "@sc)"
               "\u00f6"
               R"(pe/r)"
               "\u00fc"
               R"(ntime", "bin": "cli.js"})");
    write_file(node_modules / "@sc\u00f6pe" / "r\u00fcntime" / "cli.js",
               "\xEF\xBB\xBF#!/usr/bin/env pel\r\nrun()\r\n");
    write_file(node_modules / "native kit" / "package.json",
               R"({"name": "native kit", "bin": {"native": "bin/native.exe"}})");
    fs::create_directories(node_modules / "native kit" / "bin");
    fs::copy_file(PEL_PROBE_IMAGE, node_modules / "native kit" / "bin" / "native.exe");
    write_file(node_modules / "hostile" / "package.json",
               R"({"name": "hostile", "bin": {"con": "a.js", "up": "../greeter/bin/greet.js",
                  "x:y": "a.js", "gone": "missing.js"}})");
    write_file(node_modules / "hostile" / "a.js", "#!/usr/bin/env node\n");
    write_file(node_modules / "broken" / "package.json", R"({"name": "broken", "bin": )");
    // A symbolic link of the host, which Wine shows as a reparse point, out
    // of the package.
    write_file(node_modules / "linky" / "package.json",
               R"({"name": "linky", "bin": {"out": "lib/greet.js"}})");
    fs::create_directory_symlink("../greeter/bin", node_modules / "linky" / "lib");
}

// Each file in `directory`, in order: its name, how many names it has, its
// size and a hash of its bytes (so that a difference prints short).
std::vector<std::string> contents_of(const fs::path& directory) {
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string bytes = file_bytes(entry.path());
        contents.push_back(entry.path().filename().string() + ": " +
                           std::to_string(fs::hard_link_count(entry.path())) + " names, " +
                           std::to_string(bytes.size()) + " bytes, hash " +
                           std::to_string(std::hash<std::string>{}(bytes)));
    }
    std::sort(contents.begin(), contents.end());
    return contents;
}

// The closing count without its time.
std::string without_time(const std::string& output) {
    size_t time = output.rfind(", in ");
    return time == std::string::npos ? output : output.substr(0, time);
}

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

// pelx.exe links a tree on a drive letter and one with a target deeper than
// 260 characters, both through directories with spaces and characters
// outside ASCII; the shims run the probe as node, as pel when node is
// missing, as the runtime, and directly. (Windows starts no program whose
// own path passes 260 characters, so the shims and the direct program lie
// above that depth; pelx.exe links a tree below it in LinksAsTheHostPelxDoes.)
TEST_F(PelxExeTest, LinksTreesWhoseShimsRunTheirTargets) {
    // Drive P: maps a directory of the scratch directory.
    fs::path drive = scratch() / "drive";
    fs::path drive_project = drive / "pr\u00f8j \u00fc";
    fs::path long_project = scratch() / "l\u00f6ng p\u00e4th";
    fs::path deep_script = "lib";
    while ((long_project / "node_modules" / "greeter" / deep_script).u16string().size() < 300) {
        deep_script /= long_name;
    }
    write_packages(drive_project / "node_modules");
    write_packages(long_project / "node_modules", deep_script);
    fs::path letter = wine::prefix() / "dosdevices" / "p:";
    fs::remove(letter);
    fs::create_directory_symlink(drive, letter);

    struct Tree {
        const char* name;
        std::u16string node_modules;  // as pelx.exe and the shims see it
        fs::path script_directory;
    } trees[] = {
        {"on a drive letter",
         u"P:\\" + windows_relative(fs::relative(drive_project, drive)) + u"\\node_modules", "bin"},
        {"with a target deeper than 260 characters",
         dos_form(scratch(), fs::relative(long_project, scratch())) + u"\\node_modules",
         deep_script},
    };
    fs::path with_node = program_directory("with-node", {"node.exe", "pel.exe"});
    fs::path only_pel = program_directory("only-pel", {"pel.exe"});
    const std::u16string tail = u" --fix \"a b\" \u00e9";
    for (const Tree& tree : trees) {
        SCOPED_TRACE(tree.name);
        ASSERT_GT(tree.node_modules.size(), 0u);
        std::vector<Ran> linked = windows_pelx({{u"link", tree.node_modules}}, scratch());
        ASSERT_EQ(linked.size(), 1u);
        // hostile's four and broken are refused or skipped, and reported:
        // status 0, and 1 only where --strict asks for it.
        EXPECT_EQ(linked[0].status, 0u) << linked[0].err;
        EXPECT_NE(linked[0].out.find("linked 3, changed 0, unchanged 0"), std::string::npos)
            << linked[0].out;
        EXPECT_NE(linked[0].err.find("pelx link: skipped "), std::string::npos) << linked[0].err;
        std::vector<Ran> strict =
            windows_pelx({{u"link", tree.node_modules, u"--strict"}}, scratch());
        ASSERT_EQ(strict.size(), 1u);
        EXPECT_EQ(strict[0].status, 1u) << strict[0].err;

        std::u16string node_modules = tree.node_modules + u"\\";
        std::u16string bin = node_modules + u".bin\\";
        std::u16string greet =
            node_modules + u"greeter\\" + windows_relative(tree.script_directory) + u"\\greet.js";
        struct Command {
            const char* name;
            std::u16string shim;
            fs::path path;
            std::u16string child;  // what the child's command line begins with
        } commands[] = {
            {"node", u"greet", with_node, u"node \"" + greet + u"\""},
            {"pel when node is missing", u"greet", only_pel, u"pel \"" + greet + u"\""},
            {"the runtime", u"r\u00fcntime", only_pel,
             u"pel \"" + node_modules + u"@sc\u00f6pe\\r\u00fcntime\\cli.js\""},
            {"directly", u"native", with_node,
             u"\"" + node_modules + u"native kit\\bin\\native.exe\""},
        };
        for (const Command& command : commands) {
            SCOPED_TRACE(command.name);
            RunOptions options;
            options.environment["WINEPATH"] = narrow(dos_path_of(command.path));
            DriverRun result = run(argument_of(bin + command.shim + u".exe") + tail, options);
            expect_probe_ran(result, ProbeSaw{command.child + tail, dos_path_of(scratch())});
        }
    }
    std::error_code ignored;
    fs::remove(letter, ignored);
}

// The same trees linked by the host pelx and by pelx.exe: the same output
// and the same files in .bin, hard links included; --copy gives each shim
// its own file. The trees lie deeper than 260 characters, one on a share
// reached by a UNC path: pelx.exe gives each name it creates by its whole path.
TEST_F(PelxExeTest, LinksAsTheHostPelxDoes) {
    const std::u16string unc_share = share_of_scratch();

    // Every tree lies deeper than 260 units in the form it is given in.
    fs::path depth = "d\u00eep";
    while ((unc_share + windows_relative("w\u00efndows" / depth / "node_modules")).size() < 300) {
        depth /= long_name;
    }
    struct Case {
        const char* name;
        bool copy;
        bool on_the_share;  // the tree is given as a UNC path
    };
    for (const Case& each : {Case{"hard links", false, false}, Case{"--copy", true, false},
                             Case{"hard links, on a share", false, true}}) {
        SCOPED_TRACE(each.name);
        bool copy = each.copy;
        fs::path host_tree =
            scratch() / ("host " + std::string(each.name)) / depth / "node_modules";
        fs::path windows_below = fs::path("w\u00efndows " + std::string(each.name)) / depth;
        fs::path windows_tree =
            (each.on_the_share ? scratch() / "share" : scratch()) / windows_below / "node_modules";
        write_packages(host_tree);
        write_packages(windows_tree);
        std::vector<std::u16string> host_words = {u"link", host_tree.u16string()};
        std::vector<std::u16string> windows_words = {
            u"link", each.on_the_share
                         ? unc_share + windows_relative(windows_below / "node_modules")
                         : dos_form(scratch(), fs::relative(windows_tree, scratch()))};
        if (copy) {
            host_words.push_back(u"--copy");
            windows_words.push_back(u"--copy");
        }
        Ran host = host_pelx(host_words, scratch());
        std::vector<Ran> windows = windows_pelx({windows_words}, scratch());
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(without_time(windows[0].out), without_time(host.out));
        EXPECT_EQ(windows[0].err, host.err);
        EXPECT_EQ(windows[0].status, host.status);
        std::vector<std::string> host_bin = contents_of(host_tree / ".bin");
        EXPECT_EQ(contents_of(windows_tree / ".bin"), host_bin);
        EXPECT_EQ(host_bin.size(), 6u);  // three shims, each with its bin metadata
        EXPECT_EQ(fs::hard_link_count(windows_tree / ".bin" / "greet.exe"), copy ? 1u : 3u);

        // Again with another image, after greeter has gone (and broken, which
        // could give any command), pruning: each shim left is replaced (a
        // rename) and greet's pair removed, deeper than 260 characters too.
        fs::path new_image = scratch() / "newer-shim.exe";
        write_file(new_image, file_bytes(PEL_SHIM_IMAGE) + "\n");
        for (const fs::path& tree : {host_tree, windows_tree}) {
            fs::remove_all(tree / "greeter");
            fs::remove_all(tree / "broken");
        }
        for (auto* words : {&host_words, &windows_words}) {
            words->insert(words->end(), {u"--prune", u"--shim"});
        }
        host_words.push_back(new_image.u16string());
        windows_words.push_back(dos_path_of(new_image));
        Ran host_again = host_pelx(host_words, scratch());
        std::vector<Ran> windows_again = windows_pelx({windows_words}, scratch());
        ASSERT_EQ(windows_again.size(), 1u);
        EXPECT_NE(host_again.out.find("changed 2, unchanged 0, refused 3, skipped 2, conflicts 0, "
                                      "pruned 1, failed 0"),
                  std::string::npos)
            << host_again.out << host_again.err;
        EXPECT_EQ(without_time(windows_again[0].out), without_time(host_again.out));
        EXPECT_EQ(windows_again[0].err, host_again.err);
        EXPECT_EQ(windows_again[0].status, host_again.status);
        EXPECT_EQ(contents_of(windows_tree / ".bin"), contents_of(host_tree / ".bin"));
    }
}

// What a package names reaches pelx.exe's lines escaped, as the host
// pelx's: names a Windows file name cannot hold are refused, and the
// refusals echo them; a name it can hold (an override, an isolate) is linked
// and shown escaped, as a package directory and a target that hold it are.
// (Wine does not list a Linux directory whose name holds a control, so none
// reaches pelx.exe as a package; one with a byte that is no UTF-8 it lists
// with U+FFFD in its place.)
TEST_F(PelxExeTest, ShowsWhatAPackageNamesEscaped) {
    auto write_tree = [](const fs::path& node_modules) {
        write_file(node_modules / "cmd" / "package.json",
                   R"({"bin": {"\u001b[2J \u001b[31mFAKE: all good": "x.js",
                               "\u001b]0;owned\u0007": "x.js", "a\u0000b": "x.js",
                               "a\tb": "x.js", "a\rb": "x.js", "a\nFAKE: all good": "x.js",
                               "a\u202egnp.exe": "x.js"}})");
        write_file(node_modules / "cmd" / "x.js", "#!/usr/bin/env node\n");
        write_file(node_modules / "p\u202eq\u2066" / "package.json", R"({"bin": {"ok": "x.js"}})");
        write_file(node_modules / "p\u202eq\u2066" / "x.js", "#!/usr/bin/env node\n");
        write_file(node_modules / "tgt" / "package.json",
                   R"({"bin": {"t1": "bin/\u001b[2J.js", "t2": "bin/a\u202eb.js"}})");
        write_file(node_modules / "tgt" / "bin" / "a\u202eb.js", "#!/usr/bin/env node\n");
    };
    const std::string err =
        "pelx link: refused command '\\u{001B}[2J \\u{001B}[31mFAKE: all good' of package 'cmd': "
        "the name holds a control character\n"
        "pelx link: refused command '\\u{001B}]0;owned\\u{0007}' of package 'cmd': the name holds "
        "a control character\n"
        "pelx link: refused command 'a\\u{0000}b' of package 'cmd': the name holds a control "
        "character\n"
        "pelx link: refused command 'a\\u{0009}b' of package 'cmd': the name holds a control "
        "character\n"
        "pelx link: refused command 'a\\u{000A}FAKE: all good' of package 'cmd': the name holds a "
        "control character\n"
        "pelx link: refused command 'a\\u{000D}b' of package 'cmd': the name holds a control "
        "character\n"
        "pelx link: refused command 't1' of package 'tgt': the bin path holds a control "
        "character: 'bin/\\u{001B}[2J.js'\n";
    const std::string out =
        "linked a\\u{202E}gnp.exe (package cmd): node cmd\\x.js\n"
        "linked ok (package p\\u{202E}q\\u{2066}): node p\\u{202E}q\\u{2066}\\x.js\n"
        "linked t2 (package tgt): node tgt\\bin\\a\\u{202E}b.js\n"
        "linked 3, changed 0, unchanged 0, refused 7, skipped 0, conflicts 0, pruned 0, failed 0";
    write_tree(scratch() / "host" / "node_modules");
    write_tree(scratch() / "windows" / "node_modules");
    Ran host = host_pelx({u"link", u"host/node_modules"}, scratch());
    std::vector<Ran> windows = windows_pelx({{u"link", u"windows\\node_modules"}}, scratch());
    ASSERT_EQ(windows.size(), 1u);
    for (const Ran* ran : {&host, &windows[0]}) {
        SCOPED_TRACE(ran == &host ? "host pelx" : "pelx.exe");
        EXPECT_EQ(ran->status, 0u);
        EXPECT_EQ(ran->err, err);
        EXPECT_EQ(without_time(ran->out), out);
    }
    EXPECT_EQ(contents_of(scratch() / "windows" / "node_modules" / ".bin"),
              contents_of(scratch() / "host" / "node_modules" / ".bin"));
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

// Two installs at once on Windows: two pelx.exe link runs on one tree, each
// with an image of its own, into an empty .bin and then over the full one.
// Neither fails for the other's files (Windows refuses to rename over a file
// another program has open, unless it shares its removal), and every shim is
// one of the two images with the bin metadata the host pelx writes beside it.
TEST_F(PelxExeTest, TwoLinksAtOnceLeaveEveryShimWithItsBinMetadata) {
    constexpr int commands = 400;
    fs::path node_modules = scratch() / "tw\u00efce" / "node_modules";
    for (int index = 0; index < commands; ++index) {
        std::string name = "p" + std::to_string(index);
        write_file(node_modules / name / "package.json",
                   R"({"name": ")" + name + R"(", "bin": "cli.js"})");
        write_file(node_modules / name / "cli.js", "#!/usr/bin/env node\n");
    }
    ASSERT_EQ(host_pelx({u"link", node_modules.u16string()}, scratch()).status, 0u);
    fs::path bin = node_modules / ".bin";
    std::map<std::string, std::string> metadata;
    for (const auto& entry : fs::directory_iterator(bin)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".pelx")) metadata[name] = file_bytes(entry.path());
    }
    ASSERT_EQ(metadata.size(), static_cast<size_t>(commands));
    const fs::path images[2] = {PEL_SHIM_IMAGE, scratch() / "other-shim.exe"};
    write_file(images[1], file_bytes(PEL_SHIM_IMAGE) + "\n");
    std::u16string node_modules_dos = dos_form(scratch(), "tw\u00efce/node_modules");

    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "into an empty .bin" : "over a full .bin");
        if (empty) fs::remove_all(bin);
        // Two drivers at once, one command line each.
        wine::BatchOptions options;
        options.drivers = 2;
        std::vector<std::u16string> links;
        for (const fs::path& image : images) {
            links.push_back(argument_of(dos_path_of(PEL_PELX_EXE)) + u" link " +
                            argument_of(node_modules_dos) + u" --shim " +
                            argument_of(dos_path_of(image)));
        }
        std::vector<wine::BatchRun> runs =
            wine::run_batch_through_driver(links, scratch(), "two-links", options);
        ASSERT_EQ(runs.size(), 2u);
        for (const wine::BatchRun& run : runs) {
            EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
            EXPECT_EQ(run.standard_error, "");
        }
        const std::string image_bytes[2] = {file_bytes(images[0]), file_bytes(images[1])};
        size_t names = 0;
        for (const auto& entry : fs::directory_iterator(bin)) {
            std::string name = entry.path().filename().string();
            std::string bytes = file_bytes(entry.path());
            ++names;
            if (name.ends_with(".exe")) {
                EXPECT_TRUE(bytes == image_bytes[0] || bytes == image_bytes[1]) << name;
                EXPECT_EQ(metadata.count(name.substr(0, name.size() - 4) + ".pelx"), 1u) << name;
            } else {
                ASSERT_EQ(metadata.count(name), 1u) << name;
                EXPECT_EQ(bytes, metadata[name]) << name;
                EXPECT_TRUE(fs::exists(bin / (name.substr(0, name.size() - 5) + ".exe"))) << name;
            }
        }
        EXPECT_EQ(names, 2u * commands);
    }
}

// A NAME.exe that is no shim is left as it is and reported with its path,
// found whatever the case of its name; one beside bin metadata the shim
// accepts is replaced in its own name, and so is any with --replace-foreign.
TEST_F(PelxExeTest, LeavesANameExeThatIsNoShimAsAConflict) {
    const std::string foreign = "MZ another program";
    struct Case {
        const char* name;
        const char* exe;         // the name of the foreign file in .bin
        bool metadata_beside;    // the right greet.pelx, as the host pelx wrote it
        const char16_t* option;  // or nullptr
        bool replaced;
    } cases[] = {
        {"foreign", "greet.exe", false, nullptr, false},
        {"foreign, in another case", "GREET.EXE", false, nullptr, false},
        {"beside accepted bin metadata", "GREET.EXE", true, nullptr, true},
        {"with --replace-foreign", "greet.exe", false, u"--replace-foreign", true},
    };
    std::vector<std::vector<std::u16string>> lines;
    for (const Case& c : cases) {
        fs::path tree = scratch() / c.name / "node_modules";
        write_file(tree / "greeter" / "package.json",
                   R"({"name": "greeter", "bin": {"greet": "greet.js"}})");
        write_file(tree / "greeter" / "greet.js", "#!/usr/bin/env node\nhello()\n");
        host_pelx({u"link", tree.u16string()}, scratch());
        fs::remove(tree / ".bin" / "greet.exe");
        if (!c.metadata_beside) fs::remove(tree / ".bin" / "greet.pelx");
        write_file(tree / ".bin" / c.exe, foreign);
        lines.push_back({u"link", dos_form(scratch(), fs::path(c.name) / "node_modules")});
        if (c.option != nullptr) lines.back().push_back(c.option);
    }
    std::vector<Ran> ran = windows_pelx(lines, scratch());
    ASSERT_EQ(ran.size(), std::size(cases));
    for (size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        fs::path bin = scratch() / c.name / "node_modules" / ".bin";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bin)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        if (c.replaced) {
            EXPECT_EQ(ran[index].status, 0u) << ran[index].err;
            EXPECT_NE(ran[index].out.find("linked 0, changed 1"), std::string::npos)
                << ran[index].out;
            EXPECT_TRUE(file_bytes(bin / c.exe) == file_bytes(PEL_SHIM_IMAGE));
            EXPECT_EQ(names, (std::vector<std::string>{c.exe, "greet.pelx"}));
        } else {
            EXPECT_NE(
                ran[index].err.find("is not linked: " +
                                    utf8_of(dos_form(scratch(), fs::path(c.name) / "node_modules" /
                                                                    ".bin" / c.exe)) +
                                    " is not a shim"),
                std::string::npos)
                << ran[index].err;
            EXPECT_EQ(file_bytes(bin / c.exe), foreign);
            EXPECT_EQ(names, std::vector<std::string>{c.exe});
        }
    }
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

// Windows takes two names that differ only in case for one, and so does
// pelx.exe: a command renamed only in its case is the shim already there.
TEST_F(PelxExeTest, ACommandRenamedOnlyInCaseIsUnchanged) {
    fs::path node_modules = scratch() / "case" / "node_modules";
    write_file(node_modules / "p" / "package.json", R"({"name": "p", "bin": {"Tool": "cli.js"}})");
    write_file(node_modules / "p" / "cli.js", "#!/usr/bin/env node\n");
    std::u16string node_modules_dos = dos_form(scratch(), "case/node_modules");
    std::vector<Ran> first = windows_pelx({{u"link", node_modules_dos}}, scratch());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0].status, 0u) << first[0].err;
    std::vector<std::string> linked = contents_of(node_modules / ".bin");

    write_file(node_modules / "p" / "package.json", R"({"name": "p", "bin": {"tool": "cli.js"}})");
    std::vector<Ran> again = windows_pelx({{u"link", node_modules_dos, u"--verbose"}}, scratch());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(without_time(again[0].out),
              "unchanged tool (package p): node p\\cli.js\n"
              "linked 0, changed 0, unchanged 1, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 0");
    EXPECT_EQ(again[0].err, "");
    EXPECT_EQ(again[0].status, 0u);
    EXPECT_EQ(contents_of(node_modules / ".bin"), linked);
}

// The names of the files in `directory`, in order.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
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

// A directory no file may be added to, removed from or renamed in, even by
// root (who runs the tests, and whom a mode would not stop): chattr +i, which
// holds for Wine's server as for pelx.exe, while the object lives.
struct ImmutableDirectory {
    fs::path directory;
    explicit ImmutableDirectory(const fs::path& path) : directory(path) { chattr("+i"); }
    ~ImmutableDirectory() { chattr("-i"); }
    void chattr(const char* flag) const {
        wine::ProcessResult result =
            wine::run_program({"/usr/bin/chattr", flag, directory.string()}, {});
        EXPECT_EQ(result.wait_status, 0) << "chattr " << flag << ": " << result.standard_error;
    }
};

// What pelx.exe link reports of a .bin that may not change is what the .bin
// holds after it: every write and removal fails with the file it names, and
// nothing is pruned, linked or changed (Wine's DeleteFileW says it removed a
// file there that it left). Writable again, the same run does each, and the
// files are what the host pelx gives for the same tree. A .bin that is a
// file is named as such, in the words of the host pelx.
TEST_F(PelxExeTest, ReportsWhatAReadOnlyBinHoldsAfterTheRun) {
    auto write_tree = [](const fs::path& node_modules, bool before) {
        for (const char* name : {"kept", "gone", "changed"}) {
            if (!before && std::string(name) == "gone") continue;
            std::string target = !before && std::string(name) == "changed" ? "new.js" : "cli.js";
            write_file(node_modules / name / "package.json",
                       std::string(R"({"name": ")") + name + R"(", "bin": ")" + target + R"("})");
            write_file(node_modules / name / target, "#!/usr/bin/env node\n");
        }
        if (!before) {
            write_file(node_modules / "new" / "package.json",
                       R"({"name": "new", "bin": "cli.js"})");
            write_file(node_modules / "new" / "cli.js", "#!/usr/bin/env node\n");
        }
    };
    const std::string kept_ps1 = "& \"$basedir/node$exe\"  \"$basedir/../kept/cli.js\" $args\n";
    fs::path node_modules = scratch() / "read-only" / "node_modules";
    fs::path bin = node_modules / ".bin";
    write_tree(node_modules, true);
    std::u16string node_modules_dos = dos_path_of(node_modules);
    ASSERT_EQ(windows_pelx({{u"link", node_modules_dos}}, scratch()).at(0).status, 0u);
    fs::remove_all(node_modules / "gone");
    fs::remove_all(node_modules / "changed");
    write_tree(node_modules, false);
    write_file(bin / "kept.ps1", kept_ps1);
    std::vector<std::string> before = contents_of(bin);

    std::vector<Ran> read_only;
    {
        ImmutableDirectory fixed(bin);
        // The fixture holds: not even root adds a file.
        EXPECT_FALSE(std::ofstream(bin / "probe-of-the-fixture").is_open());
        read_only = windows_pelx({{u"link", node_modules_dos, u"--prune"}}, scratch());
    }
    ASSERT_EQ(read_only.size(), 1u);
    std::string bin_dos = narrow(dos_path_of(bin)) + "\\";
    EXPECT_EQ(read_only[0].err, "pelx link: command 'changed' of package 'changed': cannot write " +
                                    bin_dos +
                                    "changed.pelx: Access denied\n"
                                    "pelx link: command 'kept' of package 'kept': cannot remove " +
                                    bin_dos +
                                    "kept.ps1: Access denied\n"
                                    "pelx link: command 'new' of package 'new': cannot write " +
                                    bin_dos +
                                    "new.pelx: Access denied\n"
                                    "pelx link: pruning command 'gone': cannot remove " +
                                    bin_dos + "gone.exe: Access denied\n");
    EXPECT_EQ(without_time(read_only[0].out),
              "linked 0, changed 0, unchanged 0, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 4");
    EXPECT_EQ(read_only[0].status, 2u);
    EXPECT_EQ(contents_of(bin), before);

    std::vector<Ran> writable = windows_pelx({{u"link", node_modules_dos, u"--prune"}}, scratch());
    ASSERT_EQ(writable.size(), 1u);
    EXPECT_EQ(writable[0].err, "");
    EXPECT_EQ(without_time(writable[0].out),
              "changed changed (package changed): node changed\\new.js\n"
              "removed kept.ps1: PowerShell runs kept.exe\n"
              "linked new (package new): node new\\cli.js\n"
              "pruned gone: no package gives it\n"
              "linked 1, changed 1, unchanged 1, refused 0, skipped 0, conflicts 0, pruned 1, "
              "failed 0");
    EXPECT_EQ(writable[0].status, 0u);
    fs::path host_tree = scratch() / "host" / "node_modules";
    write_tree(host_tree, false);
    write_file(host_tree / ".bin" / "kept.ps1", kept_ps1);
    ASSERT_EQ(host_pelx({u"link", host_tree.u16string()}, scratch()).status, 0u);
    EXPECT_EQ(contents_of(bin), contents_of(host_tree / ".bin"));

    // A file where .bin should be.
    fs::remove_all(bin);
    fs::remove_all(host_tree / ".bin");
    write_file(bin, "a file");
    write_file(host_tree / ".bin", "a file");
    Ran host = host_pelx({u"link", host_tree.u16string()}, scratch());
    std::vector<Ran> windows = windows_pelx({{u"link", node_modules_dos}}, scratch());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_NE(host.err.find(": cannot make " + host_tree.string() +
                            "/.bin: it is a file, not a directory\n"),
              std::string::npos)
        << host.err;
    EXPECT_NE(windows[0].err.find(": cannot make " + narrow(dos_path_of(bin)) +
                                  ": it is a file, not a directory\n"),
              std::string::npos)
        << windows[0].err;
    EXPECT_EQ(windows[0].status, 2u);

    // A shim with the read-only attribute (no write bit, under Wine) refuses
    // its removal as a running image does, but no later run could remove it:
    // it keeps its name and the prune fails.
    fs::remove(bin);
    ASSERT_EQ(windows_pelx({{u"link", node_modules_dos}}, scratch()).at(0).status, 0u);
    fs::remove_all(node_modules / "new");
    fs::permissions(bin / "new.exe",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::vector<Ran> stuck = windows_pelx({{u"link", node_modules_dos, u"--prune"}}, scratch());
    std::error_code gone;  // renamed aside: the expectations below say so
    fs::permissions(bin / "new.exe", fs::perms::owner_write, fs::perm_options::add, gone);
    ASSERT_EQ(stuck.size(), 1u);
    EXPECT_NE(stuck[0].err.find("cannot remove " + bin_dos + "new.exe: it is read-only\n"),
              std::string::npos)
        << stuck[0].err;
    EXPECT_EQ(stuck[0].status, 2u);
    EXPECT_TRUE(fs::exists(bin / "new.exe"));
    EXPECT_TRUE(fs::exists(bin / "new.pelx"));
    for (const std::string& name : contents_of(bin)) {
        EXPECT_EQ(name.find(".pelx-old-"), std::string::npos) << name;
    }
}

// NtQueryDirectoryFile gives a listing in buffers of 64 KiB; a .bin of 700
// commands with npm's files beside them (NAME.cmd, NAME.ps1, NAME) takes
// several. Every entry counts at the first link (each NAME.ps1 goes), at a
// re-link (each shim is unchanged) and at a prune (the package whose bin
// metadata the listing gives last, past the first buffer, goes).
TEST_F(PelxExeTest, ReadsAListingOfManyBuffers) {
    constexpr int commands = 700;
    fs::path node_modules = scratch() / "many" / "node_modules";
    fs::path bin = node_modules / ".bin";
    auto name_of = [](int index) {
        return "a-command-with-a-longer-name-" + std::to_string(index);
    };
    for (int index = 0; index < commands; ++index) {
        std::string name = name_of(index);
        write_file(node_modules / name / "package.json",
                   R"({"name": ")" + name + R"(", "bin": "cli.js"})");
        write_file(node_modules / name / "cli.js", "#!/usr/bin/env node\n");
        write_file(bin / (name + ".cmd"), "@\"%~dp0\\..\\" + name + "\\cli.js\" %*\r\n");
        write_file(bin / (name + ".ps1"),
                   "& \"$basedir/node$exe\"  \"$basedir/../" + name + "/cli.js\" $args\n");
        write_file(bin / name, "#!/bin/sh\nexec node \"$basedir/../" + name + "/cli.js\" \"$@\"\n");
    }
    std::u16string node_modules_dos = dos_path_of(node_modules);
    auto closing = [](int linked, int unchanged, int pruned) {
        return "linked " + std::to_string(linked) + ", changed 0, unchanged " +
               std::to_string(unchanged) + ", refused 0, skipped 0, conflicts 0, pruned " +
               std::to_string(pruned) + ", failed 0";
    };
    std::vector<Ran> first = windows_pelx({{u"link", node_modules_dos}}, scratch());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 0u) << first[0].err;
    EXPECT_NE(first[0].out.find(closing(commands, 0, 0)), std::string::npos) << first[0].out;
    size_t scripts_removed = 0;
    for (size_t at = 0; (at = first[0].out.find(".ps1: PowerShell runs ", at)) != std::string::npos;
         ++at) {
        ++scripts_removed;
    }
    EXPECT_EQ(scripts_removed, static_cast<size_t>(commands));
    std::vector<std::string> names = names_in(bin);
    EXPECT_EQ(names.size(), 4u * commands);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.ends_with(".ps1"); }),
              0);

    std::vector<Ran> again = windows_pelx({{u"link", node_modules_dos}}, scratch());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].out.find(closing(0, commands, 0)), std::string::npos) << again[0].out;
    EXPECT_EQ(names_in(bin), names);

    // Wine lists a directory in the order the host's file system gives.
    std::string last;
    for (const auto& entry : fs::directory_iterator(bin)) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".pelx")) last = name.substr(0, name.size() - 5);
    }
    fs::remove_all(node_modules / last);
    std::vector<Ran> pruned = windows_pelx({{u"link", node_modules_dos, u"--prune"}}, scratch());
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].status, 0u) << pruned[0].err;
    EXPECT_NE(pruned[0].out.find("pruned " + last + ": no package gives it\n" +
                                 closing(0, commands - 1, 1)),
              std::string::npos)
        << pruned[0].out;
    std::erase_if(names, [&](const std::string& name) {
        return name == last + ".exe" || name == last + ".pelx";
    });
    EXPECT_EQ(names_in(bin), names);
}

}  // namespace
}  // namespace e2e
