// The options of pelx link and its exit statuses: --dry-run, --recursive,
// --strict, the image pelx carries and --arch, --global with its prefix.

#include <gtest/gtest.h>

#include "pelx_link_fixture.h"

// One manifest gives a command that can be linked and one that cannot, so a single run shows both
// kinds of report: the planned link on standard output, the refusal on standard error. The refusal
// leaves the status at 0, as --strict is not given.
TEST(PelxLink, DryRunWritesNothingAndSaysWhatItWouldDo) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":{"a":"x.js","con":"x.js"}})");
    tree.add("a/x.js", env_node);
    std::map<std::string, std::string> before = files_below(tree.node_modules);
    PelxResult result = tree.link({"--dry-run"});
    EXPECT_EQ(result.status, 0);
    // The output is cut at its last " in ", so the counts are compared word for word and whatever
    // follows them may differ from run to run.
    EXPECT_EQ(result.out.substr(0, result.out.rfind(" in ")),
              "would link a (package a): node a\\x.js\n"
              "dry run, nothing written: linked 1, changed 0, unchanged 0, refused 1, skipped 0, "
              "conflicts 0, pruned 0, failed 0,");
    EXPECT_EQ(result.err,
              "pelx link: refused command 'con' of package 'a': CON is a reserved device name on "
              "Windows\n");
    // files_below lists regular files only, so an empty .bin would not show in this comparison.
    // That is why the line below asks for the directory itself.
    EXPECT_EQ(files_below(tree.node_modules), before);
    EXPECT_FALSE(fs::exists(tree.node_modules / ".bin"));
}

// Nesting, a cycle and a doubly linked package are put in one tree, and the run's records are
// compared as an ordered list. A tree visited twice would add records, and a missed one would lack
// them.
TEST(PelxLink, RecursiveLinksNestedTreesOnceThroughLinksAndCycles) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
    tree.add("a/x.js", env_node);
    tree.add("a/node_modules/b/package.json", R"({"name":"b","bin":"y.js"})");
    tree.add("a/node_modules/b/y.js", env_node);
    tree.add("a/node_modules/b/node_modules/c/package.json", R"({"name":"c","bin":"z.js"})");
    tree.add("a/node_modules/b/node_modules/c/z.js", env_node);
    // A link back to a package above makes a cycle; two links to one
    // package outside node_modules (as pnpm makes them) visit its nested
    // tree once.
    fs::create_directory_symlink("../../..",
                                 tree.node_modules / "a/node_modules/b/node_modules/up");
    // The folder store has no package.json of its own and gives no record below. Its package s is
    // reached through the two links only.
    tree.add("store/s/package.json", R"({"name":"s","bin":"s.js"})");
    tree.add("store/s/s.js", env_node);
    tree.add("store/s/node_modules/t/package.json", R"({"name":"t","bin":"t.js"})");
    tree.add("store/s/node_modules/t/t.js", env_node);
    // A relative link is resolved from the folder that holds it: from a/node_modules,
    // "../../store/s" climbs to the top node_modules and goes down to store/s. The link s1 sits in
    // the top node_modules, so "store/s" leads to the same folder.
    fs::create_directory_symlink("../../store/s", tree.node_modules / "a/node_modules/s-again");
    fs::create_directory_symlink("store/s", tree.node_modules / "s1");

    // The plain run comes first because it must leave the nested trees alone, which could not be
    // seen once --recursive has written their .bin folders. It already links the top level, so the
    // next run finds those commands in place; only paths are compared there, not outcomes.
    PelxResult flat = tree.link();
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_FALSE(fs::exists(tree.node_modules / "a/node_modules/.bin"));

    nlohmann::json document = tree.link_json({"--recursive"});
    EXPECT_EQ(document["exit_status"], 0) << document.dump(1);
    // Each pair is the tree a command was linked in and the path of its package as it was reached,
    // so s appears as s1 and as s-again. Both links, and up, get their own commands, but nested
    // trees are entered once: t is listed below s-again and not below s1, and nothing is listed
    // below up.
    std::vector<std::pair<std::string, std::string>> seen;
    for (const nlohmann::json& record : document["commands"]) {
        seen.emplace_back(record["node_modules"], record["package"]);
    }
    EXPECT_EQ(
        seen,
        (std::vector<std::pair<std::string, std::string>>{
            {".", "a"},
            {".", "s1"},
            {"a/node_modules", "a/node_modules/b"},
            {"a/node_modules", "a/node_modules/s-again"},
            {"a/node_modules/b/node_modules", "a/node_modules/b/node_modules/c"},
            {"a/node_modules/b/node_modules", "a/node_modules/b/node_modules/up"},
            {"a/node_modules/s-again/node_modules", "a/node_modules/s-again/node_modules/t"}}))
        << document.dump(1);
    // The target starts from the folder that holds .bin, here b's own node_modules, and not from
    // the top of the tree. The decoder hands it back with its closing quote, hence the \" at the
    // end.
    EXPECT_EQ(decoded_file(tree.node_modules / "a/node_modules/b/node_modules/.bin/c.pelx").target,
              u"c\\z.js\"");
    // Each record names its node_modules relative to the top one, so this checks the nested .bin
    // folders as well.
    expect_files_say(document, tree.node_modules);
}

// A hook that runs link after every install must not fail the install for
// what link can only report: a command not linked ends 0, and 1 only with
// --strict; a failed write ends 2 either way.
TEST(PelxLink, ACommandNotLinkedEndsZeroAndOneOnlyWithStrict) {
    // Each row is one tree and the status it must end with, first without --strict and then with
    // it. Only the failed write has the same nonzero status in both columns.
    struct Case {
        const char* name;
        // Paths are below node_modules. The scripts a/x.js and b/x.js are added to every tree by
        // the loop, so a row gives only manifests and whatever stands in the way. Without a
        // manifest, b causes no message.
        std::vector<std::pair<std::string, std::string>> files;
        const char* problem;  // the start of the one line on standard error
        int status;
        int strict_status;
    } cases[] = {
        {"every command linked", {{"a/package.json", R"({"name":"a","bin":"x.js"})"}}, "", 0, 0},
        {"a refused command",
         {{"a/package.json", R"({"name":"a","bin":{"con":"x.js"}})"}},
         "pelx link: refused command 'con' of package 'a': ",
         0,
         1},
        {"a skipped command",
         {{"a/package.json", R"({"name":"a","bin":"none.js"})"}},
         "pelx link: skipped command 'a' of package 'a': ",
         0,
         1},
        {"a skipped package",
         {{"a/package.json", "{broken"}},
         "pelx link: skipped package 'a': ",
         0,
         1},
        {"a command in conflict",
         {{"a/package.json", R"({"bin":{"t":"x.js"}})"},
          {"b/package.json", R"({"bin":{"t":"x.js"}})"}},
         "pelx link: conflict: command 't' of package 'b' is not linked: ",
         0,
         1},
        {"a failed write",
         {{"a/package.json", R"({"name":"a","bin":"x.js"})"}, {".bin", "a file, not a directory"}},
         "pelx link: command 'a' of package 'a': cannot make ",
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each setting gets a tree of its own, since a link run writes to .bin and the second
        // setting would otherwise start from the first one's result.
        for (bool strict : {false, true}) {
            Tree tree;
            tree.add("a/x.js", env_node);
            tree.add("b/x.js", env_node);
            for (const auto& [path, bytes] : c.files) tree.add(path, bytes);
            std::vector<std::string> options;
            if (strict) options.push_back("--strict");
            PelxResult result = tree.link(options);
            EXPECT_EQ(result.status, strict ? c.strict_status : c.status) << result.err;
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix. An empty problem matches any text; the count of line ends below is
            // what then catches a message.
            EXPECT_EQ(result.err.rfind(c.problem, 0), 0u) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), *c.problem ? 1 : 0)
                << result.err;
            // The second run is on the tree the first one has just linked. Its status must still
            // be the same: a command already in place counts as success, and a problem that
            // remains is reported again.
            options.push_back("--json");
            PelxResult json = tree.link(options);
            EXPECT_EQ(nlohmann::json::parse(json.out)["exit_status"], json.status);
            EXPECT_EQ(json.status, result.status);
            // Records that were refused, skipped, in conflict or failed are passed over by this
            // helper, so in those rows it checks just the commands that the document claims are in
            // place.
            expect_files_say(nlohmann::json::parse(json.out), tree.node_modules);
        }
    }
}

// Each failure is one line that names the command and its package (or the
// command being pruned, which no package gives) and the file.
TEST(PelxLink, ExitStatusTwoForAMissingDirectoryOrAFailedWrite) {
    // One tree is taken through a chain of failures. Each step builds on the files the step before
    // left, so the order of the blocks matters.
    Tree tree;
    PelxResult missing =
        run_cli({"link", (tree.directory.path / "none").string(), "--shim", tree.shim.string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("is no directory"), std::string::npos);

    tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
    tree.add("a/x.js", env_node);
    // A regular file takes the name of the folder link has to create, so the run fails before any
    // shim can be placed.
    tree.add(".bin", "a file where .bin should be");
    PelxResult blocked = tree.link();
    EXPECT_EQ(blocked.status, 2);
    // In the words of pelx.exe too, whose system says otherwise.
    EXPECT_EQ(blocked.err, "pelx link: command 'a' of package 'a': cannot make " +
                               (tree.node_modules / ".bin").string() +
                               ": it is a file, not a directory\n");

    fs::remove(tree.node_modules / ".bin");
    // Now .bin can be used, but a folder has the name of the shim. The file inside it shows
    // afterwards that link did not clear the folder away to make room.
    fs::create_directories(tree.bin("a.exe"));
    put_file(tree.bin("a.exe/kept").string(), "kept");
    PelxResult in_the_way = tree.link();
    EXPECT_EQ(in_the_way.status, 2);
    EXPECT_EQ(in_the_way.err, "pelx link: command 'a' of package 'a': cannot write " +
                                  tree.bin("a.exe").string() + ": it is a directory\n");
    EXPECT_EQ(file_bytes(tree.bin("a.exe/kept").string()), "kept");
    // The bin metadata is there although the shim beside it could not be written. The list is
    // exact, so a leftover under any other name would fail the test.
    EXPECT_EQ(tree.bin_names(),
              (std::vector<std::string>{"a.exe", "a.pelx"}));  // no temporary file

    // A shim to prune that cannot be removed stays, with its bin metadata.
    fs::remove_all(tree.bin("a.exe"));
    // A second package is linked properly first, since pruning needs a command that was once
    // linked. Its package is then deleted and its shim replaced by a folder with a file in it,
    // which cannot be removed as a file.
    tree.add("b/package.json", R"({"name":"b","bin":"x.js"})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    fs::remove(tree.bin("b.exe"));
    tree.add(".bin/b.exe/kept", "kept");
    PelxResult unpruned = tree.link({"--prune"});
    EXPECT_EQ(unpruned.status, 2);
    // The reason here is the system's own text for the error, unlike "it is a directory" in the
    // write failure above, so this line depends on the platform's wording.
    EXPECT_EQ(unpruned.err, "pelx link: pruning command 'b': cannot remove " +
                                tree.bin("b.exe").string() + ": Is a directory\n");
    EXPECT_NE(unpruned.out.find("pruned 0, failed 1,"), std::string::npos) << unpruned.out;
    EXPECT_EQ(file_bytes(tree.bin("b.exe/kept").string()), "kept");
    // The .pelx must outlive the failed removal of its .exe and still decode.
    EXPECT_TRUE(decoded_file(tree.bin("b.pelx")).accepted);

    // The file given as the shim exists and can be read, but it is a script that begins with "#!",
    // where fake_image begins with "MZ".
    PelxResult not_a_shim = run_cli(
        {"link", tree.node_modules.string(), "--shim", (tree.node_modules / "a/x.js").string()});
    EXPECT_EQ(not_a_shim.status, 2);
    EXPECT_NE(not_a_shim.err.find("is not a Windows program"), std::string::npos);
}

TEST(PelxLink, WithoutShimTheImagePelxCarriesIsUsed) {
    TempDir directory;
    put(directory.path, "node_modules/a/package.json", R"({"name":"a","bin":"x.js"})");
    put(directory.path, "node_modules/a/x.js", env_node);
    // Neither a node_modules folder nor a shim is named, so link has to find the first in the
    // directory of the run and take the second from itself. The result depends on the build: the
    // placed shim equals the image byte for byte, or the run ends 2 and names --shim.
    PelxResult result = run_binary(directory, {"link"});
#ifdef PEL_SHIM_IMAGE
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(file_bytes(directory / "node_modules/.bin/a.exe"), file_bytes(PEL_SHIM_IMAGE));
#else
    // A build without the Windows build carries no image.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "pelx link: this pelx was built without the x64 shim image; give one with --shim "
              "FILE\n");
#endif
}

#if defined(PEL_SHIM_IMAGE) && defined(PEL_SHIM_IMAGE_ARM64)
// One tree linked for one machine, then the other, then back: each run puts
// the image of the machine asked for in every shim, and the bin metadata
// stays as it was.
TEST(PelxLink, ArchPlacesTheCarriedImageOfThatMachine) {
    TempDir directory;
    put(directory.path, "node_modules/a/package.json",
        R"({"name":"a","bin":{"x":"x.js","y":"x.js"}})");
    put(directory.path, "node_modules/a/x.js", env_node);
    const std::string x64 = file_bytes(PEL_SHIM_IMAGE), arm64 = file_bytes(PEL_SHIM_IMAGE_ARM64);
    // If the two images were equal, no row below could tell which one was placed, so the test
    // stops here.
    ASSERT_NE(x64, arm64);
    fs::path bin = directory.path / "node_modules" / ".bin";
    // The words of the run, the image that both shims must hold after it, and the part of the
    // summary that shows how many commands it touched.
    struct Row {
        std::vector<std::string> words;
        const std::string* image;
        const char* counts;
    };
    // Rows depend on their order, as each starts from the shims the row before left. Both commands
    // move together: the second row repeats the first and finds 2 unchanged, and the third, with
    // no --arch, means x64 and changes 2.
    const Row rows[] = {
        {{"link", "--arch", "arm64"}, &arm64, "linked 2, changed 0, unchanged 0"},
        {{"link", "--arch", "arm64"}, &arm64, "linked 0, changed 0, unchanged 2"},
        {{"link"}, &x64, "linked 0, changed 2, unchanged 0"},
        {{"link", "--arch", "arm64"}, &arm64, "linked 0, changed 2, unchanged 0"},
        {{"link", "--arch", "x64"}, &x64, "linked 0, changed 2, unchanged 0"},
    };
    std::string metadata;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words.back());
        PelxResult result = run_binary(directory, row.words);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(row.counts), std::string::npos) << result.out;
        EXPECT_EQ(file_bytes(bin / "x.exe"), *row.image);
        EXPECT_EQ(file_bytes(bin / "y.exe"), *row.image);
        // The first row fills this in and later rows compare with it, so a change of machine that
        // rewrote the metadata with other bytes would fail.
        if (metadata.empty()) metadata = file_bytes(bin / "x.pelx");
        EXPECT_EQ(file_bytes(bin / "x.pelx"), metadata);
    }
}
#endif

// The name of the machine must match exactly, so "ARM64" is refused like "arm". The last case has
// a valid name and a valid shim, and only their combination is wrong. The package itself could be
// linked, so a missing a.exe is due to the options.
TEST(PelxLink, ArchIsX64OrArm64AndNotGivenWithShim) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
    tree.add("a/x.js", env_node);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"link", tree.node_modules.string(), "--arch", "arm"},
          std::vector<std::string>{"link", tree.node_modules.string(), "--arch", "ARM64"},
          std::vector<std::string>{"link", tree.node_modules.string(), "--arch", "arm64", "--shim",
                                   tree.shim.string()}}) {
        PelxResult result = run_cli(words);
        // The word at index 3 is the value after --arch in all three cases.
        EXPECT_EQ(result.status, 2) << words[3];
        EXPECT_NE(result.err.find("--arch"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(tree.bin("a.exe")));
    }
}

// A global install as npm leaves it: the package in PREFIX/node_modules, its
// command as PREFIX/NAME, NAME.cmd and NAME.ps1, no .bin. --global puts the
// shim beside them, with a target that begins with PREFIX's own folder name,
// however PREFIX is spelled or found.
TEST(PelxLink, GlobalLinksThePrefixsPackagesIntoThePrefixItself) {
    TempDir directory;
    const fs::path prefix = directory.path / "npm";
    put(prefix, "node_modules/typescript/package.json",
        R"({"name":"typescript","bin":{"tsc":"bin/tsc"}})");
    put(prefix, "node_modules/typescript/bin/tsc", env_node);
    // These two must survive every run with their bytes unchanged. The third file npm leaves,
    // tsc.ps1, is kept out of the list because link removes it.
    const std::vector<std::string> npm_files = {"tsc", "tsc.cmd"};
    for (const std::string& name : npm_files) put(prefix, name, "npm's own " + name);
    // npm's script for PowerShell names the target from the prefix itself.
    put(prefix, "tsc.ps1", npm_style_ps1("node_modules/typescript/bin/tsc"));
    const std::string shim = directory / "shim.exe";
    put_file(shim, fake_image);
    const std::string target = "npm\\node_modules\\typescript\\bin\\tsc";

    // The dry run must come before any real one: it reports the command as linked and tsc.ps1 as
    // removed, while the checks after it find no tsc.exe and tsc.ps1 still there.
    nlohmann::json dry = nlohmann::json::parse(
        run_binary(directory, {"link", "--global", "npm", "--shim", shim, "--dry-run", "--json"})
            .out);
    ASSERT_EQ(dry["commands"].size(), 1u);
    EXPECT_EQ(dry["commands"][0]["target"], target);
    EXPECT_EQ(dry["commands"][0]["outcome"], "linked");
    EXPECT_EQ(dry["commands"][0]["removed"], nlohmann::json::array({"tsc.ps1"}));
    EXPECT_FALSE(fs::exists(prefix / "tsc.exe"));
    EXPECT_TRUE(fs::exists(prefix / "tsc.ps1"));

    struct Spelling {
        const char* name;
        std::vector<std::string> words;
        const char* environment;  // npm_config_global_prefix, or nullptr
        const char* outcome;
    };
    const std::string absolute = prefix.string();
    // Only the first spelling links. The others must come out unchanged, which proves that they
    // lead to the same folder and give the same target. In the last row, --verbose must be read as
    // an option and not as the PREFIX.
    const Spelling spellings[] = {
        {"relative", {"--global", "npm"}, nullptr, "linked"},
        {"absolute, with a trailing separator", {"--global", absolute + "/"}, nullptr, "unchanged"},
        {"from npm's environment", {"--global"}, absolute.c_str(), "unchanged"},
        {"from npm's environment, before another option",
         {"--global", "--verbose"},
         absolute.c_str(),
         "unchanged"},
    };
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.name);
        if (spelling.environment) setenv("npm_config_global_prefix", spelling.environment, 1);
        std::vector<std::string> words = {"link", "--shim", shim, "--json"};
        // The row's words go last, so in the row with --global alone no word follows it and the
        // prefix can come only from the environment.
        words.insert(words.end(), spelling.words.begin(), spelling.words.end());
        PelxResult result = run_binary(directory, words);
        // Removed straight after the run, so that the next row does not see it.
        unsetenv("npm_config_global_prefix");
        EXPECT_EQ(result.status, 0) << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out);
        EXPECT_EQ((*outcome_of(document, "tsc"))["outcome"], spelling.outcome);
        Decoded shim_metadata = decoded_file(prefix / "tsc.pelx");
        ASSERT_TRUE(shim_metadata.accepted);
        EXPECT_EQ(shim_metadata.target, utf16(target + "\""));
        EXPECT_EQ(shim_metadata.flags, flags_magic | node);
        EXPECT_EQ(file_bytes((prefix / "tsc.exe").string()), fake_image);
        // Where the shim looks: the folder above its own, then the target.
        std::string below = target;
        std::replace(below.begin(), below.end(), '\\', '/');
        // The folder above the prefix joined with npm/node_modules/typescript/bin/tsc must be a
        // real file. This ties the text of the target to the disk, not just to the expected
        // string.
        EXPECT_TRUE(fs::is_regular_file(prefix.parent_path() / below));
        for (const std::string& name : npm_files) {
            EXPECT_EQ(file_bytes((prefix / name).string()), "npm's own " + name);
        }
        EXPECT_FALSE(fs::exists(prefix / "node_modules" / ".bin"));
        EXPECT_FALSE(fs::exists(prefix / "tsc.ps1"));
    }

    // npm uninstall -g takes the package and its files; a pruning link the rest.
    fs::remove_all(prefix / "node_modules" / "typescript");
    for (const std::string& name : npm_files) fs::remove(prefix / name);
    PelxResult pruned =
        run_binary(directory, {"link", "--global", "npm", "--shim", shim, "--prune"});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("pruned tsc: no package gives it\n"), std::string::npos);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(prefix)) {
        left.push_back(entry.path().filename().string());
    }
    // With npm's files removed by hand above, only link's tsc.exe and tsc.pelx were left to prune.
    // The now empty node_modules stays.
    EXPECT_EQ(left, std::vector<std::string>{"node_modules"});
}

// pnpm and yarn keep their global packages apart from their folder of
// global commands: DIR says where, and the targets go from the folder above
// the commands' down to them, through pnpm's links into its store too.
TEST(PelxLink, GlobalWithDirLinksPackagesKeptApartFromTheCommandsFolder) {
    // All paths are relative to the test's temporary directory, apart from the target, which
    // starts from the folder above the commands. For yarn the commands are in Yarn/bin, so the
    // target starts below Yarn, with Data; for pnpm they are in pnpm, so it starts with pnpm
    // itself.
    struct Layout {
        const char* name;
        std::string commands;      // the folder of global commands, PREFIX
        std::string node_modules;  // DIR
        std::string store;         // where a link in DIR leads, or "" for none
        std::string target;
        std::string ps1 = "";  // the client's script for PowerShell, which goes
    };
    const Layout layouts[] = {
        {"pnpm: PNPM_HOME, its packages linked from its store", "pnpm",
         "pnpm/global/5/node_modules",
         "pnpm/global/5/.pnpm/typescript@5.9.3/node_modules/typescript",
         "pnpm\\global\\5\\node_modules\\typescript\\bin\\tsc",
         pnpm_style_ps1("global/5/node_modules/typescript/bin/tsc")},
        {"yarn 1: yarn global bin, and yarn global dir", "Yarn/bin",
         "Yarn/Data/global/node_modules", "", "Data\\global\\node_modules\\typescript\\bin\\tsc"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir directory;
        fs::path package = directory.path / layout.node_modules / "typescript";
        // With a store, the real files go there and DIR gets only a link to them. The expected
        // target keeps the path through DIR and does not name the store.
        fs::path files = layout.store.empty() ? package : directory.path / layout.store;
        put(files, "package.json", R"({"name":"typescript","bin":{"tsc":"bin/tsc"}})");
        put(files, "bin/tsc", env_node);
        if (!layout.store.empty()) {
            fs::create_directories(package.parent_path());
            fs::create_directory_symlink(files, package);
        }
        fs::create_directories(directory.path / layout.commands);
        // The script names its target from the commands folder, as global/5/..., while the shim's
        // target has pnpm in front. Link has to see that both mean the same file before the script
        // goes.
        if (!layout.ps1.empty()) put(directory.path / layout.commands, "tsc.ps1", layout.ps1);
        put_file(directory / "shim.exe", fake_image);

        PelxResult result =
            run_binary(directory, {"link", layout.node_modules, "--global", layout.commands,
                                   "--shim", directory / "shim.exe"});
        EXPECT_EQ(result.status, 0) << result.err;
        fs::path commands = directory.path / layout.commands;
        Decoded shim_metadata = decoded_file(commands / "tsc.pelx");
        EXPECT_TRUE(shim_metadata.accepted);
        EXPECT_EQ(shim_metadata.target, utf16(layout.target + "\""));
        std::string below = layout.target;
        std::replace(below.begin(), below.end(), '\\', '/');
        // The check follows links, so for pnpm it passes through DIR into the store.
        EXPECT_TRUE(fs::is_regular_file(commands.parent_path() / below));
        EXPECT_EQ(file_bytes((commands / "tsc.exe").string()), fake_image);
        EXPECT_FALSE(fs::exists(directory.path / layout.node_modules / ".bin"));
        EXPECT_FALSE(fs::exists(commands / "tsc.ps1"));
    }
}

// Each row must stop before anything is written: status 2, the reason on standard error, nothing
// on standard output and no shim in npm.
TEST(PelxLink, GlobalWithoutAPrefixToUseIsBadUsage) {
    TempDir directory;
    put(directory.path, "npm/node_modules/a/package.json", R"({"name":"a","bin":"x.js"})");
    put(directory.path, "npm/node_modules/a/x.js", env_node);
    // This folder exists so that the row using npm/bin fails for its packages and not for a
    // missing PREFIX: the folder above it is npm, and other/node_modules is not below that.
    fs::create_directories(directory / "npm/bin");
    struct Row {
        const char* name;
        std::vector<std::string> words;
        const char* environment;  // npm_config_global_prefix, or nullptr
        std::string message;
    };
    const Row rows[] = {
        {"no PREFIX and not run by npm",
         {"link", "--global"},
         nullptr,
         "`npm prefix -g` prints it"},
        {"the root of the file system",
         {"link", "--global", "/"},
         nullptr,
         "is the root of a file system"},
        {"packages not below the folder above PREFIX",
         {"link", "other/node_modules", "--global", "npm/bin"},
         nullptr,
         "is not below the folder above npm/bin"},
        {"a prefix without node_modules",
         {"link", "--global", "npm/node_modules/a"},
         nullptr,
         "pelx link: npm/node_modules/a/node_modules is no directory\n"},
        {"a PREFIX that is not there",
         {"link", "--global", "gone/npm"},
         nullptr,
         "pelx link: the folder of global commands gone/npm (PREFIX, after --global) is no "
         "directory\n"},
        {"a PREFIX that is a file",
         {"link", "--global", "npm/node_modules/a/x.js"},
         nullptr,
         "pelx link: the folder of global commands npm/node_modules/a/x.js (PREFIX, after "
         "--global) is no directory\n"},
        {"npm's prefix, not there",
         {"link", "--global"},
         "gone/npm",
         "pelx link: npm's global prefix gone/npm (from npm_config_global_prefix) is no "
         "directory\n"},
    };
    // A shim is always given, so a build that carries no image cannot end with 2 for that reason
    // instead.
    const std::string shim = directory / "shim.exe";
    put_file(shim, fake_image);
    // The tests may themselves be started by npm with this variable set, which would give the
    // first row a prefix.
    unsetenv("npm_config_global_prefix");
    for (const Row& row : rows) {
        if (row.environment) setenv("npm_config_global_prefix", row.environment, 1);
        std::vector<std::string> words = row.words;
        // In the rows where --global comes last, --shim now follows it and must not be taken as
        // the PREFIX.
        words.insert(words.end(), {"--shim", shim});
        PelxResult result = run_binary(directory, words);
        unsetenv("npm_config_global_prefix");
        EXPECT_EQ(result.status, 2) << row.name;
        EXPECT_NE(result.err.find(row.message), std::string::npos)
            << row.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        EXPECT_FALSE(fs::exists(directory / "npm/a.exe")) << row.name;
    }
}
