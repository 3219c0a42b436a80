// What pelx link writes in .bin and how: a second run changes nothing, a
// run ended part way is repaired by the next, runs and removers at once
// leave every shim beside its bin metadata, and what goes (a stale pair,
// an old image, a .ps1 of the same target) is exactly that.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>

#include "pelx_link_fixture.h"

TEST(PelxLink, ASecondRunChangesNothingAndAChangedBinChangesOnlyItsShim) {
    Tree tree;
    for (const char* package : {"a", "b", "c"}) {
        tree.add(std::string(package) + "/package.json",
                 std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
        tree.add(std::string(package) + "/x.js", env_node);
        tree.add(std::string(package) + "/y.js", "#!/bin/sh\n");
    }
    // Another package manager's shims stay as they are.
    tree.add(".bin/a", "#!/bin/sh\nexec node ../a/x.js\n");
    tree.add(".bin/a.cmd", "@node ..\\a\\x.js %*\n");
    tree.add(".bin/a.ps1", "node ../a/x.js\n");
    PelxResult first = tree.link();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.substr(0, first.out.rfind(" in ")),
              "linked a (package a): node a\\x.js\n"
              "linked b (package b): node b\\x.js\n"
              "linked c (package c): node c\\x.js\n"
              "linked 3, changed 0, unchanged 0, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 0,");
    std::map<std::string, FileState> linked = states_below(tree.node_modules / ".bin");
    // One image, hard-linked to by every shim of the .bin.
    EXPECT_EQ(fs::hard_link_count(tree.bin("a.exe")), 3u);
    EXPECT_TRUE(fs::equivalent(tree.bin("a.exe"), tree.bin("c.exe")));

    PelxResult second = tree.link({"--verbose"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out.substr(0, second.out.rfind(" in ")),
              "unchanged a (package a): node a\\x.js\n"
              "unchanged b (package b): node b\\x.js\n"
              "unchanged c (package c): node c\\x.js\n"
              "linked 0, changed 0, unchanged 3, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 0,");
    EXPECT_EQ(states_below(tree.node_modules / ".bin"), linked);

    tree.add("b/package.json", R"({"name":"b","bin":"y.js"})");
    PelxResult changed = tree.link();
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.out.substr(0, changed.out.find(", unchanged")),
              "changed b (package b): sh b\\y.js\nlinked 0, changed 1");
    std::map<std::string, FileState> after = states_below(tree.node_modules / ".bin");
    ASSERT_EQ(after.size(), linked.size());
    for (const auto& [path, state] : after) {
        EXPECT_EQ(state == linked[path], path != "b.pelx") << path;
    }
    EXPECT_EQ(decoded(after["b.pelx"].bytes).target, u"b\\y.js\"");

    // A command added, even one settled before every other, is one more
    // name of the image the .bin holds.
    tree.add("0/package.json", R"({"name":"0","bin":"x.js"})");
    tree.add("0/x.js", env_node);
    PelxResult added = tree.link();
    EXPECT_EQ(added.out.substr(0, added.out.find(", changed")),
              "linked 0 (package 0): node 0\\x.js\nlinked 1");
    EXPECT_TRUE(fs::equivalent(tree.bin("0.exe"), tree.bin("a.exe")));
    EXPECT_EQ(fs::hard_link_count(tree.bin("a.exe")), 4u);
}

// A file of .bin that differs from what the run would write, if only by
// bytes after the right ones or by a byte missing, is written again and the
// command counted as changed; its partner, already right, stays as it is,
// and so does every file of the other command. A file of its own with other
// bytes is no name of the image, even after a run has read the image under
// another name.
TEST(PelxLink, AShimFileThatDiffersInAnyByteIsRewritten) {
    struct Case {
        const char* name;
        const char* file;  // in .bin
        std::function<std::string(const std::string&)> spoil;
    } cases[] = {
        {"bin metadata followed by more bytes", "a.pelx",
         [](const std::string& bytes) { return bytes + std::string("\0\0", 2); }},
        {"an image followed by more bytes", "a.exe",
         [](const std::string& bytes) { return bytes + "MZ"; }},
        {"bin metadata one byte short", "a.pelx",
         [](const std::string& bytes) { return bytes.substr(0, bytes.size() - 1); }},
        {"an empty image", "a.exe", [](const std::string&) { return std::string(); }},
        {"an image replaced by other bytes after a.exe was read right", "b.exe",
         [](const std::string&) { return std::string("MZ other bytes"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const char* package : {"a", "b"}) {
            tree.add(std::string(package) + "/package.json",
                     std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
            tree.add(std::string(package) + "/x.js", env_node);
        }
        ASSERT_EQ(tree.link().status, 0);
        std::map<std::string, FileState> right = states_below(tree.node_modules / ".bin");
        fs::path spoiled = tree.bin(c.file);
        std::string bytes = file_bytes(spoiled.string());
        // A file of its own, a new inode, as a tool that writes the name
        // anew makes it; not the image's other names.
        fs::remove(spoiled);
        put_file(spoiled.string(), c.spoil(bytes));
        std::string command = fs::path(c.file).stem().string();

        PelxResult result = tree.link();
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find(", unchanged")),
                  "changed " + command + " (package " + command + "): node " + command +
                      "\\x.js\nlinked 0, changed 1");
        std::map<std::string, FileState> after = states_below(tree.node_modules / ".bin");
        ASSERT_EQ(after.size(), right.size());
        for (const auto& [path, state] : after) {
            EXPECT_EQ(state.bytes, right[path].bytes) << path;
            if (path != c.file) {
                EXPECT_TRUE(state == right[path]) << path << " was touched";
            }
        }
        EXPECT_NE(tree.link().out.find("changed 0, unchanged 2"), std::string::npos);
    }
}

// The separator after the target's closing quote may hold any value, and
// another writer (pel) puts its own there: a .pelx that differs from what
// link writes in that unit alone is left as it is, and the command is
// unchanged; one that differs in any other unit is written again. Both
// layouts, with and without an interpreter.
TEST(PelxLink, ABinMetadataFileDifferingOnlyInItsSeparatorIsLeftAsItIs) {
    for (const char* target : {"x.js", "x.exe"}) {
        SCOPED_TRACE(target);
        Tree tree;
        tree.add("a/package.json", std::string(R"({"name":"a","bin":")") + target + "\"}");
        tree.add(std::string("a/") + target, env_node);
        ASSERT_EQ(tree.link().status, 0);
        const std::string right = file_bytes(tree.bin("a.pelx").string());
        // The separator follows the target and its closing quote.
        const size_t separator = decoded(right).target.size();
        EXPECT_EQ(decoded(right).flags & has_interpreter,
                  std::string(target) == "x.js" ? has_interpreter : 0);
        for (size_t unit = 0; unit < right.size() / 2; ++unit) {
            for (char16_t value : {char16_t(u'"'), char16_t(flags_magic), char16_t(0xFFFF)}) {
                std::string spoiled = with_unit(right, unit, value);
                if (spoiled == right) continue;
                SCOPED_TRACE("unit " + std::to_string(unit) + " holding " + std::to_string(value));
                put_file(tree.bin("a.pelx").string(), spoiled);
                std::map<std::string, FileState> before = states_below(tree.node_modules / ".bin");
                nlohmann::json document = tree.link_json();
                ASSERT_NE(outcome_of(document, "a"), nullptr);
                bool kept = unit == separator;
                EXPECT_EQ((*outcome_of(document, "a"))["outcome"], kept ? "unchanged" : "changed");
                EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), kept ? spoiled : right);
                if (kept) {
                    EXPECT_TRUE(states_below(tree.node_modules / ".bin") == before);
                }
                EXPECT_EQ(file_bytes(tree.bin("a.exe").string()), fake_image);
            }
        }
    }
}

// The process id of a process that has ended, for the name of a temporary
// file that a run killed part way left behind.
std::string ended_process_id() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return std::to_string(child);
}

// What a run that ended at any point of its writes leaves in .bin (pelx
// writes a free name in place, the .pelx first, and a replaced one under a
// temporary name), repaired by the next run: every shim whole and beside
// its bin metadata, and nothing else left but a temporary file whose writer
// still runs, or a name that only looks like one.
TEST(PelxLink, TheNextRunRepairsWhatAnInterruptedRunLeft) {
    const std::string dead = ended_process_id();
    const std::string alive = std::to_string(getpid());
    struct Case {
        const char* name;
        std::function<void(const Tree&)> interrupted;
        const char* outcome;
        std::vector<std::string> kept;  // besides a.exe and a.pelx
    } cases[] = {
        {"after the .pelx, before the .exe",
         [](const Tree& tree) { fs::remove(tree.bin("a.exe")); },
         "changed",
         {}},
        {"while the .pelx was written in place",
         [](const Tree& tree) {
             fs::remove(tree.bin("a.exe"));
             std::string bytes = file_bytes(tree.bin("a.pelx").string());
             put_file(tree.bin("a.pelx").string(), bytes.substr(0, bytes.size() / 2));
         },
         "changed",
         {}},
        {"before anything was written",
         [](const Tree& tree) { fs::remove_all(tree.node_modules / ".bin"); },
         "linked",
         {}},
        {"while a copy of the image was written in place",
         [](const Tree& tree) {
             fs::remove(tree.bin("a.exe"));
             put_file(tree.bin("a.exe").string(), "MZ");
         },
         "changed",
         {}},
        {"while a replaced .pelx was under its temporary name",
         [&](const Tree& tree) {
             put_file(tree.bin("a.pelx").string(), "an older file");
             put_file(tree.bin("a.pelx.pelx-tmp-" + dead + "-1").string(), "part");
         },
         "changed",
         {}},
        {"after an image was put aside",
         [&](const Tree& tree) { put_file(tree.bin(".pelx-old-" + dead + "-2").string(), "MZ"); },
         "unchanged",
         {}},
        {"a temporary file of a run that still runs stays",
         [&](const Tree& tree) {
             put_file(tree.bin("a.exe.pelx-tmp-" + alive + "-3").string(), "MZ");
         },
         "unchanged",
         {"a.exe.pelx-tmp-" + alive + "-3"}},
        {"a name whose writer's number is longer than any process id is no file of a run",
         [](const Tree& tree) {
             put_file(tree.bin("a.exe.pelx-tmp-99999999999999999999-1").string(), "MZ");
         },
         "unchanged",
         {"a.exe.pelx-tmp-99999999999999999999-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
        tree.add("a/x.js", env_node);
        ASSERT_EQ(tree.link().status, 0);
        std::string metadata = file_bytes(tree.bin("a.pelx").string());
        c.interrupted(tree);

        nlohmann::json document = tree.link_json();
        EXPECT_EQ(document["exit_status"], 0) << document.dump(1);
        ASSERT_NE(outcome_of(document, "a"), nullptr);
        EXPECT_EQ((*outcome_of(document, "a"))["outcome"], c.outcome);
        EXPECT_EQ(file_bytes(tree.bin("a.exe").string()), fake_image);
        EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), metadata);
        std::vector<std::string> names = {"a.exe", "a.pelx"};
        names.insert(names.end(), c.kept.begin(), c.kept.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(tree.bin_names(), names);
    }
}

// Another writer creates a name of .bin between the run's listing and its
// create (the test library stands in for open(2), and for renameat2(2) that
// gives a shim written under a temporary name its own, and does so): with more
// bytes than the run writes, or with the run's own bytes and one more, which
// only a read past them tells from the right file. The run finds the name
// taken, not free, and replaces that file with its own.
TEST(PelxLink, ANameTakenBetweenTheListingAndTheCreateIsReplaced) {
    for (const char* name : {"a.pelx", "a.exe"}) {
        for (bool one_more : {false, true}) {
            SCOPED_TRACE(std::string(name) + (one_more ? ", its bytes and one more" : ", longer"));
            Tree tree;
            tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
            tree.add("a/x.js", env_node);
            ASSERT_EQ(tree.link().status, 0);
            std::map<std::string, std::string> right = files_below(tree.node_modules / ".bin");
            fs::remove_all(tree.node_modules / ".bin");
            std::string taken = tree.directory / "taken";
            put_file(taken, right[name] + "x");

            setenv("LD_PRELOAD", PELX_TAKE_NAME, 1);
            setenv("PELX_TAKE_NAME", name, 1);
            if (one_more) setenv("PELX_TAKE_NAME_BYTES", taken.c_str(), 1);
            PelxResult result = tree.link();
            unsetenv("LD_PRELOAD");
            unsetenv("PELX_TAKE_NAME");
            unsetenv("PELX_TAKE_NAME_BYTES");
            EXPECT_EQ(result.err, "another writer took the name first\n");
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(files_below(tree.node_modules / ".bin"), right);
        }
    }
}

// Two prunes at once: the other removes the stale pair's files first (the
// test library stands in for unlink(2) and does so just before the run's own
// removal of NAME.exe), the shim alone, as when it is between the two, or
// both. A file already gone is removed: the run prunes the pair, ends 0 and
// leaves neither file.
TEST(PelxLink, APruneRacingAnotherRemoverPrunesThePair) {
    for (const char* removed_first : {"old.exe", "old.exe:old.pelx"}) {
        SCOPED_TRACE(removed_first);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
        tree.add("a/x.js", env_node);
        tree.add("b/package.json", R"({"name":"b","bin":{"old":"x.js"}})");
        tree.add("b/x.js", env_node);
        ASSERT_EQ(tree.link().status, 0);
        fs::remove_all(tree.node_modules / "b");
        std::map<std::string, std::string> right = files_below(tree.node_modules / ".bin");
        ASSERT_EQ(right.erase("old.exe") + right.erase("old.pelx"), 2u);

        setenv("LD_PRELOAD", PELX_REMOVE_FIRST, 1);
        setenv("PELX_REMOVE_FIRST", removed_first, 1);
        PelxResult result = tree.link({"--prune"});
        unsetenv("LD_PRELOAD");
        unsetenv("PELX_REMOVE_FIRST");
        EXPECT_EQ(result.err, "another remover got there first\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("pruned old: no package gives it\n"), std::string::npos)
            << result.out;
        EXPECT_EQ(files_below(tree.node_modules / ".bin"), right);
    }
}

// Two installs in two terminals: two runs at once on one tree, each with an
// image of its own, into an empty .bin and then over a full one. Neither
// fails for the other's files, and every shim is whole, is one of the two
// images and has its bin metadata beside it.
TEST(PelxLink, TwoRunsAtOnceLeaveEveryShimWithItsBinMetadata) {
    constexpr int commands = 150;
    Tree tree;
    for (int index = 0; index < commands; ++index) {
        std::string name = "p" + std::to_string(index);
        tree.add(name + "/package.json", R"({"name":")" + name + R"(","bin":"x.js"})");
        tree.add(name + "/x.js", env_node);
    }
    const std::string images[2] = {"MZ the first run's image", "MZ the image of the second run"};
    fs::path shims[2] = {tree.directory.path / "first.exe", tree.directory.path / "second.exe"};
    for (int run = 0; run < 2; ++run) put_file(shims[run].string(), images[run]);
    ASSERT_EQ(tree.link().status, 0);
    std::map<std::string, std::string> metadata;
    for (int index = 0; index < commands; ++index) {
        std::string name = "p" + std::to_string(index) + ".pelx";
        metadata[name] = file_bytes(tree.bin(name).string());
    }

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 0) fs::remove_all(tree.node_modules / ".bin");
        pid_t runs[2];
        std::string out[2], err[2];
        for (int run = 0; run < 2; ++run) {
            out[run] = tree.directory / ("out" + std::to_string(run));
            err[run] = tree.directory / ("err" + std::to_string(run));
            std::string node_modules = tree.node_modules.string(), shim = shims[run].string();
            std::vector<char*> argv = {const_cast<char*>(PELX_BINARY),
                                       const_cast<char*>("link"),
                                       node_modules.data(),
                                       const_cast<char*>("--shim"),
                                       shim.data(),
                                       nullptr};
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, out[run].c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&files, 2, err[run].c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_EQ(posix_spawn(&runs[run], PELX_BINARY, &files, nullptr, argv.data(), environ),
                      0);
            posix_spawn_file_actions_destroy(&files);
        }
        for (int run = 0; run < 2; ++run) {
            int status = 0;
            waitpid(runs[run], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "run " << run << ": " << status << "\n"
                << file_bytes(err[run]);
            EXPECT_EQ(file_bytes(err[run]), "");
        }
        std::vector<std::string> names = tree.bin_names();
        EXPECT_EQ(names.size(), 2u * commands);
        for (const std::string& name : names) {
            std::string bytes = file_bytes(tree.bin(name).string());
            if (name.ends_with(".exe")) {
                EXPECT_TRUE(bytes == images[0] || bytes == images[1]) << name << ": " << bytes;
                EXPECT_EQ(metadata.count(name.substr(0, name.size() - 4) + ".pelx"), 1u) << name;
            } else {
                ASSERT_EQ(metadata.count(name), 1u) << name;
                EXPECT_EQ(bytes, metadata[name]) << name;
                EXPECT_TRUE(fs::exists(tree.bin(name.substr(0, name.size() - 5) + ".exe"))) << name;
            }
        }
    }
}

TEST(PelxLink, ANewImageReplacesEveryShimWithLinksToOneNewFile) {
    Tree tree;
    for (const char* package : {"a", "b"}) {
        tree.add(std::string(package) + "/package.json",
                 std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
        tree.add(std::string(package) + "/x.js", env_node);
    }
    ASSERT_EQ(tree.link().status, 0);
    put_file(tree.shim.string(), "MZ a newer shim");
    PelxResult result = tree.link();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("linked 0, changed 2, unchanged 0"), std::string::npos);
    EXPECT_EQ(file_bytes(tree.bin("a.exe").string()), "MZ a newer shim");
    EXPECT_TRUE(fs::equivalent(tree.bin("a.exe"), tree.bin("b.exe")));

    // With --copy each shim is a file of its own.
    fs::remove_all(tree.node_modules / ".bin");
    EXPECT_EQ(tree.link({"--copy"}).status, 0);
    EXPECT_EQ(fs::hard_link_count(tree.bin("a.exe")), 1u);
    EXPECT_EQ(file_bytes(tree.bin("b.exe").string()), "MZ a newer shim");
    // No temporary file is left.
    EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{"a.exe", "a.pelx", "b.exe", "b.pelx"}));
}

TEST(PelxLink, PruneRemovesExactlyTheStalePair) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":{"keep":"x.js","Gone-Case":"x.js"}})");
    tree.add("a/x.js", env_node);
    tree.add("b/package.json", R"({"name":"b","bin":{"old":"x.js"}})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    // Not from a linker: a .pelx the shim refuses, and another manager's files.
    tree.add(".bin/foreign.pelx", "not bin metadata");
    tree.add(".bin/foreign.exe", "MZ");
    tree.add(".bin/old.cmd", "@echo\n");
    tree.add(".bin/gone-case.pelx", file_bytes(tree.bin("keep.pelx").string()));

    std::map<std::string, std::string> before = files_below(tree.node_modules);
    EXPECT_EQ(tree.link().status, 0);
    EXPECT_EQ(files_below(tree.node_modules), before);  // nothing without --prune
    PelxResult dry = tree.link({"--prune", "--dry-run"});
    EXPECT_NE(dry.out.find("would prune old: no package gives it\n"), std::string::npos);
    EXPECT_EQ(files_below(tree.node_modules), before);

    PelxResult pruned = tree.link({"--prune"});
    EXPECT_EQ(pruned.status, 0);
    EXPECT_NE(pruned.out.find("pruned old: no package gives it\n"), std::string::npos);
    EXPECT_NE(pruned.out.find("pruned 1,"), std::string::npos);
    before.erase(".bin/old.exe");
    before.erase(".bin/old.pelx");
    EXPECT_EQ(files_below(tree.node_modules), before);

    // While a package cannot be read, its commands are unknown: nothing goes.
    tree.add("c/package.json", R"({"name":"c","bin":{"c":"x.js"}})");
    tree.add("c/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    tree.add("c/package.json", "{broken");
    EXPECT_EQ(tree.link({"--prune"}).status, 0);
    EXPECT_TRUE(fs::exists(tree.bin("c.exe")));
    EXPECT_TRUE(fs::exists(tree.bin("c.pelx")));
}

TEST(PelxLink, OnlyOldImagesPutAsideByALinkAreRemovedLater) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
    tree.add("a/x.js", env_node);
    // What a run leaves where an image was still running, beside names that
    // only look like it.
    for (const char* name : {".pelx-old-123", ".pelx-old-1.exe", ".pelx-old-x", ".pelx-old-"}) {
        tree.add(std::string(".bin/") + name, "MZ");
    }
    EXPECT_EQ(tree.link().status, 0);
    EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{".pelx-old-", ".pelx-old-1.exe",
                                                          ".pelx-old-x", "a.exe", "a.pelx"}));
}

// PowerShell runs NAME.ps1 before NAME.exe: where NAME.exe is right, the
// NAME.ps1 that runs the same target goes, and no other file does; where it
// is not (a foreign one left as it is, one that cannot be written) it stays.
// A script is read up to 64 KiB: one of exactly that size is judged by what
// it holds, a longer one stays.
TEST(PelxLink, APackageManagersPs1OfTheSameTargetGoesOnceTheExeIsRight) {
    const std::string npm_ps1 = npm_style_ps1("../a/x.js");
    const size_t script_limit = 64 << 10;
    const std::string npm_ps1_at_limit = npm_ps1 + std::string(script_limit - npm_ps1.size(), '#');
    struct Case {
        const char* name;
        std::string script_name;  // in .bin; "" for none
        std::string script;
        std::vector<std::string> options;
        bool linked_before = false;  // the script appears after a first link
        bool removed;
        const char* out_line;  // a line of the report, or ""
        std::string exe = "";  // a.exe before the run: its bytes, "/" a directory, "" none
        int status = 0;
        const char* problem = "";  // the start of standard error, "" for none
        std::string bin = "x.js";  // the package's bin, below its directory
    } cases[] = {
        {"npm's", "a.ps1", npm_ps1, {}, false, true, "removed a.ps1: PowerShell runs a.exe\n"},
        {"pnpm's, with backslashes", "a.ps1", pnpm_style_ps1("..\\a\\x.js"), {}, false, true, ""},
        {"npm's again after the shim was right",
         "a.ps1",
         npm_ps1,
         {},
         true,
         true,
         "removed a.ps1: PowerShell runs a.exe\n"},
        {"npm's with --dry-run",
         "a.ps1",
         npm_ps1,
         {"--dry-run"},
         false,
         false,
         "would remove a.ps1: PowerShell runs a.exe\n"},
        {"npm's with --keep-ps1", "a.ps1", npm_ps1, {"--keep-ps1"}, false, false, ""},
        {"of another target", "a.ps1", npm_style_ps1("../b/x.js"), {}, false, false, ""},
        {"of a longer name", "a.ps1", npm_style_ps1("../a/x.js.old"), {}, false, false, ""},
        {"naming the target without $basedir", "a.ps1", "node ../a/x.js\n", {}, false, false, ""},
        {"someone's own", "a.ps1", "Write-Output 'my own a'\n", {}, false, false, ""},
        {"longer than a script of a package manager",
         "a.ps1",
         npm_ps1 + std::string(70000, '#'),
         {},
         false,
         false,
         ""},
        {"npm's of exactly 64 KiB", "a.ps1", npm_ps1_at_limit, {}, false, true, ""},
        {"npm's of 64 KiB and one byte", "a.ps1", npm_ps1_at_limit + "#", {}, false, false, ""},
        {"npm's, of a bin path with capitals",
         "a.ps1",
         npm_style_ps1("../a/Bin/Cli.js"),
         {},
         false,
         true,
         "removed a.ps1: PowerShell runs a.exe\n",
         "",
         0,
         "",
         "Bin/Cli.js"},
        {"npm's, naming the bin path in other capitals",
         "a.ps1",
         npm_style_ps1("../A/bIN/cli.JS"),
         {},
         false,
         true,
         "",
         "",
         0,
         "",
         "Bin/Cli.js"},
        {"of another command", "b.ps1", npm_ps1, {}, false, false, ""},
        {"beside a foreign a.exe, left as a conflict",
         "a.ps1",
         npm_ps1,
         {},
         false,
         false,
         "",
         "MZ another program",
         0,
         "pelx link: conflict: command 'a' of package 'a' is not linked: "},
        {"beside a foreign a.exe that --replace-foreign replaces",
         "a.ps1",
         npm_ps1,
         {"--replace-foreign"},
         false,
         true,
         "removed a.ps1: PowerShell runs a.exe\n",
         "MZ another program"},
        {"of a command whose a.exe cannot be written",
         "a.ps1",
         npm_ps1,
         {},
         false,
         false,
         "",
         "/",
         2,
         "pelx link: command 'a' of package 'a': cannot write "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":")" + c.bin + R"("})");
        tree.add("a/" + c.bin, env_node);
        if (c.linked_before) {
            ASSERT_EQ(tree.link().status, 0);
        }
        if (c.exe == "/") {
            tree.add(".bin/a.exe/kept", "kept");
        } else if (!c.exe.empty()) {
            tree.add(".bin/a.exe", c.exe);
        }
        // The package manager's own files for the command.
        tree.add(".bin/a", "#!/bin/sh\nexec node \"$basedir/../a/x.js\" \"$@\"\n");
        tree.add(".bin/a.cmd", "@\"%~dp0\\..\\a\\x.js\" %*\n");
        tree.add(".bin/" + c.script_name, c.script);
        std::map<std::string, std::string> before = files_below(tree.node_modules / ".bin");

        PelxResult result = tree.link(c.options);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (*c.problem) {
            EXPECT_EQ(result.err.rfind(c.problem, 0), 0u) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_NE(result.out.find(c.out_line), std::string::npos) << result.out;
        std::map<std::string, std::string> after = files_below(tree.node_modules / ".bin");
        EXPECT_EQ(after.count(c.script_name), c.removed ? 0u : 1u);
        for (const char* kept : {"a", "a.cmd"}) EXPECT_EQ(after[kept], before[kept]) << kept;
        if (!c.removed) {
            EXPECT_EQ(after[c.script_name], c.script);
        }
    }
    // The document names what is removed, or with --dry-run what would be.
    for (bool dry_run : {true, false}) {
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
        tree.add("a/x.js", env_node);
        tree.add(".bin/a.ps1", npm_ps1);
        nlohmann::json document = dry_run ? tree.link_json({"--dry-run"}) : tree.link_json();
        ASSERT_NE(outcome_of(document, "a"), nullptr);
        EXPECT_EQ((*outcome_of(document, "a"))["removed"], nlohmann::json::array({"a.ps1"}));
        EXPECT_EQ(fs::exists(tree.bin("a.ps1")), dry_run);
    }
}

// A command left unlinked, or pruned, keeps every script of the package
// manager: only a command whose NAME.exe is right loses its NAME.ps1.
TEST(PelxLink, APs1StaysWhereNoRightExeTakesItsPlace) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":{"gone":"missing.js","later":"x.js"}})");
    tree.add("a/x.js", env_node);
    tree.add("b/package.json", R"({"name":"b","bin":"x.js"})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    tree.add(".bin/gone.ps1", npm_style_ps1("../a/missing.js"));
    tree.add(".bin/b.ps1", npm_style_ps1("../b/x.js"));
    tree.add(".bin/b.cmd", "@\"%~dp0\\..\\b\\x.js\" %*\n");
    PelxResult result = tree.link({"--prune"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("pruned b: no package gives it\n"), std::string::npos) << result.out;
    EXPECT_EQ(tree.bin_names(),
              (std::vector<std::string>{"b.cmd", "b.ps1", "gone.ps1", "later.exe", "later.pelx"}));
}

// A NAME.exe in .bin that pelx did not write (another client's own exe
// shim, a program laid there by hand) is left as it is and reported with
// its path; a shim image (one pelx carries, or one beside bin metadata the
// shim accepts) is replaced, and --replace-foreign replaces any file.
TEST(PelxLink, ANameExeThatIsNoShimIsLeftAsAConflict) {
    const std::string foreign = "MZ another program";
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> pelx_beside;  // from the right one; "": none
        std::string exe;                                             // a.exe before the run
        std::vector<std::string> options;
        const char* outcome;
        bool replaced;  // a.exe holds the image after the run, else what it held
    } cases[] = {
        {"a foreign a.exe alone",
         [](const std::string&) { return std::string(); },
         foreign,
         {},
         "conflict",
         false},
        {"a foreign a.exe beside a .pelx the shim refuses",
         [](const std::string&) { return std::string("not bin metadata"); },
         foreign,
         {},
         "conflict",
         false},
        {"a dry run says the same",
         [](const std::string&) { return std::string(); },
         foreign,
         {"--dry-run"},
         "conflict",
         false},
        {"an image beside bin metadata the shim accepts",
         [](const std::string& right) { return right; },
         foreign,
         {},
         "changed",
         true},
        {"--replace-foreign replaces it",
         [](const std::string&) { return std::string(); },
         foreign,
         {"--replace-foreign"},
         "changed",
         true},
        {"an empty a.exe is no shim either",
         [](const std::string&) { return std::string(); },
         "",
         {},
         "conflict",
         false},
#ifdef PEL_SHIM_IMAGE
        {"an image pelx carries, alone",
         [](const std::string&) { return std::string(); },
         file_bytes(PEL_SHIM_IMAGE),
         {},
         "changed",
         true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
        tree.add("a/x.js", env_node);
        ASSERT_EQ(tree.link().status, 0);
        std::string right = file_bytes(tree.bin("a.pelx").string());
        fs::remove(tree.bin("a.pelx"));
        fs::remove(tree.bin("a.exe"));
        put_file(tree.bin("a.exe").string(), c.exe);
        std::string beside = c.pelx_beside(right);
        if (!beside.empty()) put_file(tree.bin("a.pelx").string(), beside);

        PelxResult result = tree.link(c.options);
        const std::string path = tree.bin("a.exe").string();
        if (std::string(c.outcome) == "conflict") {
            EXPECT_EQ(result.status, 0);  // reported, as a hook must, without failing the run
            EXPECT_NE(result.err.find("pelx link: conflict: command 'a' of package 'a' is not "
                                      "linked: " +
                                      path + " is not a shim"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(file_bytes(path), c.exe);
            EXPECT_EQ(fs::exists(tree.bin("a.pelx")), !beside.empty());
            if (!beside.empty()) {
                EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), beside);
            }
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find("changed a (package a)"), std::string::npos) << result.out;
            EXPECT_EQ(file_bytes(path), c.replaced ? fake_image : c.exe);
            EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), right);
        }
        nlohmann::json document = tree.link_json({"--dry-run"});
        ASSERT_NE(outcome_of(document, "a"), nullptr);
        EXPECT_EQ((*outcome_of(document, "a"))["outcome"],
                  std::string(c.outcome) == "conflict" ? "conflict" : "unchanged");
    }
}
