// pelx.exe link: the trees it links, whose shims run their targets, as the
// host pelx links them, and its writes where two runs meet, a NAME.exe is
// no shim, a .bin may not change or its listing takes many buffers.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "pelx_exe_fixture.h"

namespace e2e {
namespace {

// Twenty units a directory, to make paths as long as a test needs.
constexpr const char* long_name = "a directory of twenty";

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
