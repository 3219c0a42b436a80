// pelx link on node_modules trees written by the tests: what each package
// gives becomes a shim and bin metadata that the shim's own decoder reads
// back, or a refusal with its reason; a second run changes nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "launch/bin_metadata.h"
#include "pelx_fixture.h"
#include "scripted/scripted_process.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace {

// Begins with "MZ" because link turns down a file given to --shim that is no Windows program. The
// rest is plain text, which is enough here, as the tests compare the image and do not start it.
const std::string fake_image = "MZ the shim image of the tests";

// Writes `bytes` at `path` below `root`, with the directories on the way.
void put(const fs::path& root, const std::string& path, const std::string& bytes) {
    fs::path file = root / path;
    // Does nothing for directories that are there already, so tests may add files of one package
    // in any order.
    fs::create_directories(file.parent_path());
    put_file(file.string(), bytes);
}

// A directory for one test, with node_modules and the shim image side by side in it. The image
// lies outside node_modules, so snapshots of node_modules do not contain it.
struct Tree {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the two paths below are built from this one.
    TempDir directory;
    fs::path node_modules = directory.path / "node_modules";
    fs::path shim = directory.path / "shim.exe";

    // Creates no .bin, so a first link starts without one unless the test has put files there.
    Tree() {
        fs::create_directories(node_modules);
        put_file(shim.string(), fake_image);
    }

    // Adding a path a second time stands for an edit of the file, as when a test gives package b
    // another bin or breaks the package.json of c.
    void add(const std::string& path, const std::string& bytes) { put(node_modules, path, bytes); }

    // The directory and the image come first and the test's own options last. Tests that need
    // other words, such as no --shim or another directory, call run_cli or run_binary themselves.
    PelxResult link(std::vector<std::string> options = {}) {
        std::vector<std::string> words = {"link", node_modules.string(), "--shim", shim.string()};
        words.insert(words.end(), options.begin(), options.end());
        return run_cli(words);
    }

    // Adds --json to a copy of the options. Besides parsing the document it checks, for every test
    // that uses it, that the status written in the document is the one the process ended with.
    nlohmann::json link_json(std::vector<std::string> options = {}) {
        options.push_back("--json");
        PelxResult result = link(options);
        // Comes before the parse because parsing an empty text throws; this way the failure shows
        // what pelx wrote to standard error.
        EXPECT_NE(result.out, "") << "status " << result.status << ": " << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out);
        EXPECT_EQ(document["exit_status"], result.status);
        return document;
    }

    // Builds the path and does not look at the disk, so it serves as well for files that a test
    // expects to be absent.
    fs::path bin(const std::string& name) const { return node_modules / ".bin" / name; }

    // The names in .bin, sorted.
    std::vector<std::string> bin_names() const {
        std::vector<std::string> names;
        // Throws if there is no .bin. It lists directories too, which the tests need that put a
        // directory in the place of a.exe, and it gives names in no fixed order, hence the sort.
        for (const auto& entry : fs::directory_iterator(node_modules / ".bin")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Every file below `root`, by path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Does not go down into directories that are links, so a cycle of links cannot trap it. A link
    // to a regular file is recorded under the link's name with the bytes of the file it leads to.
    // Empty directories leave no entry, so two equal maps do not prove that no directory was made.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = file_bytes(entry.path().string());
        }
    }
    return files;
}

// Tells a file that was left alone from one written again with the same bytes: a replacement shows
// in the inode, a write in place in the time of modification.
struct FileState {
    std::string bytes;
    ino_t inode;
    int64_t modified_ns;
};

std::map<std::string, FileState> states_below(const fs::path& root) {
    std::map<std::string, FileState> states;
    for (const auto& [path, bytes] : files_below(root)) {
        struct stat status;
        stat((root / path).c_str(), &status);
        // Seconds and nanoseconds joined in one number, since two runs of a test can fall within
        // the same second.
        states[path] = FileState{bytes, status.st_ino,
                                 status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec};
    }
    return states;
}

// Lets whole maps of states be compared with one expectation, so a file added, removed or touched
// shows up in a single check.
bool operator==(const FileState& a, const FileState& b) {
    return a.bytes == b.bytes && a.inode == b.inode && a.modified_ns == b.modified_ns;
}

// The outcome of one command in a document of `pelx link --json`.
const nlohmann::json* outcome_of(const nlohmann::json& document, const std::string& command) {
    // The pointer leads into the document passed in, so that document has to be kept in a variable
    // for as long as the result is used. If a name occurs more than once, as in a conflict, the
    // first record is returned. Null means that there is no such command.
    for (const nlohmann::json& record : document["commands"]) {
        if (record["command"] == command) return &record;
    }
    return nullptr;
}

// A .pelx file as the shim's decoder reads it.
struct Decoded {
    // If false, the strings below are empty and the flags 0, so tests check this first and do not
    // compare fields of a refused file.
    bool accepted;
    std::u16string target;  // with its closing quote
    std::u16string interpreter;
    BinFlags flags;
};

// Runs the shim's own decoder inside a scripted process. After a successful decode the lambda ends
// that process with a chosen exit code; any other code is taken as the decoder's refusal. Checking
// through the decoder, and not through a second parser in the tests, ties what link writes to what
// the shim reads.
Decoded decoded(const std::string& bytes) {
    constexpr uint32_t decoded_exit = 0x600D;
    // Rounds down, so a last odd byte is left out: 15 bytes give 7 units. The bytes are copied
    // into a vector of char16_t because the data of a std::string need not be aligned for one.
    std::vector<char16_t> units(bytes.size() / 2);
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    BinMetadata metadata{};
    ProcessScript scenario;
    ScriptedRun run = run_scripted_process(scenario, [&] {
        // The result is stored in a variable captured by reference, since the lambda ends in an
        // exit and cannot return it.
        metadata = decode_bin_metadata(units.data(), units.size());
        RtlExitUserProcess(decoded_exit);
    });
    if (run.exit_code != decoded_exit) return Decoded{false, u"", u"", 0};
    // The texts are copied with their counts, so the result no longer depends on the buffer of
    // this call.
    return Decoded{true, std::u16string(metadata.target.units, metadata.target.count),
                   std::u16string(metadata.interpreter.units, metadata.interpreter.count),
                   metadata.flags};
}

Decoded decoded_file(const fs::path& path) { return decoded(file_bytes(path.string())); }

// Turns each byte into one unit, which is right for the ASCII targets the tests pass; UTF-8 beyond
// ASCII would come out as several units. The step through unsigned char keeps a byte of 0x80 or
// more from being sign-extended to 0xFFxx.
std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Each outcome of a run's document as the files of .bin show them after it:
// a command linked, changed or unchanged has its NAME.exe holding `image` and
// its NAME.pelx accepted by the shim with the record's target; a pruned one
// has neither. (Its names must be UTF-8, which the document keeps as they are.)
void expect_files_say(const nlohmann::json& document, const fs::path& node_modules,
                      const std::string& image = fake_image) {
    // A dry run's document tells of writes that were not made, so comparing it with the disk would
    // fail without reason. The assertion leaves this helper and not the test that called it.
    ASSERT_FALSE(document["dry_run"].get<bool>());
    for (const nlohmann::json& record : document["commands"]) {
        std::string outcome = record["outcome"];
        // A record may stand for a whole package, such as one whose package.json cannot be read.
        // It has no command and so no files to look for.
        if (record["command"].is_null()) continue;
        std::string command = record["command"];
        SCOPED_TRACE("command '" + command + "', " + outcome);
        // The record names its node_modules from the top one: "." for the top itself,
        // "a/node_modules" for a nested one. The shims are looked for in that directory's own
        // .bin.
        fs::path bin = node_modules / record["node_modules"].get<std::string>() / ".bin";
        fs::path exe = bin / (command + ".exe"), pelx = bin / (command + ".pelx");
        if (outcome == "pruned") {
            EXPECT_FALSE(fs::exists(exe));
            EXPECT_FALSE(fs::exists(pelx));
        } else if (outcome == "linked" || outcome == "changed" || outcome == "unchanged") {
            EXPECT_EQ(file_bytes(exe.string()), image);
            Decoded metadata = decoded_file(pelx);
            EXPECT_TRUE(metadata.accepted);
            std::u16string target;
            // Goes through the real UTF-8 conversion and not utf16(), as a target may hold
            // characters such as U+202E.
            ASSERT_TRUE(utf16_of_utf8(record["target"].get<std::string>() + "\"", &target));
            EXPECT_EQ(metadata.target, target);
        }
    }
}

// What a row expects of one command: for a linked one the bin metadata as
// the shim decodes it; otherwise the outcome and a part of the reason.
struct Expect {
    // For a scoped key this is the part after the scope, and for a package without a name it is
    // empty, since these are the names the document reports.
    std::string command;
    std::string outcome;
    // Compared in full for a linked command, after the closing quote is added, and searched for as
    // a part of the reason otherwise. That lets a row say "'*'" and leave the rest of the sentence
    // open.
    std::string target_or_reason;
    // The trailing space belongs to the expected value because the stored text is compared whole.
    // No value stands for a target that is started without an interpreter.
    std::optional<std::string> interpreter =
        std::nullopt;    // the stored text, trailing space included
    // Just the interpreter bits; the test adds flags_magic itself.
    unsigned flags = 0;  // below the magic
};

// The test writes package_json and files below the package's directory, links once, and expects as
// many records as the expect list has entries.
struct Row {
    const char* name;
    // Doubles as the "package" expected in the records, which names the directory: the row whose
    // package.json has no name still gets one.
    std::string package;  // its directory in node_modules
    std::string package_json;
    std::vector<std::pair<std::string, std::string>> files;  // below the package directory
    std::vector<Expect> expect;
};

// The two bits that go together for a script run by node. Programs such as sh carry
// has_interpreter alone, and pel carries it with interpreter_is_runtime.
constexpr unsigned node = has_interpreter | interpreter_is_node;
// Has a second line, so a reader of the #! line must stop at the line's end and not at the end of
// the file.
const std::string env_node = "#!/usr/bin/env node\nconsole.log(1)\n";

// Read a row as package, package.json, files, expected commands. The #! rows show how the
// interpreter is derived: /usr/local/bin/node --harmony with CRLF is stored as "node --harmony ",
// so the directory and the carriage return go and one space is added. An assignment after env is
// dropped, and a byte order mark before #! is passed over. COM10 and console link, because the
// reserved names are matched whole, up to the first dot and whatever their case: con.txt is CON.
const std::vector<Row> rows = {
    {"a string bin is one command named after the package",
     "tool",
     R"({"name":"tool","bin":"cli.js"})",
     {{"cli.js", env_node}},
     {{"tool", "linked", "tool\\cli.js", "node ", node}}},
    {"a scoped package's command drops the scope",
     "@scope/tool",
     R"({"name":"@scope/tool","bin":"./bin/cli.js"})",
     {{"bin/cli.js", env_node}},
     {{"tool", "linked", "@scope\\tool\\bin\\cli.js", "node ", node}}},
    {"an object bin links each key; a key @scope/name links as name",
     "multi",
     R"({"name":"multi","bin":{"one":"a.js","@other/two":"b.js","three/four":"a.js"}})",
     {{"a.js", env_node}, {"b.js", env_node}},
     {{"one", "linked", "multi\\a.js", "node ", node},
      {"two", "linked", "multi\\b.js", "node ", node},
      {"three/four", "refused", "path separator"}}},
    {"directories.bin links every file in it, not its subdirectories",
     "dirs",
     R"({"name":"dirs","directories":{"bin":"tools"}})",
     {{"tools/alpha.js", env_node},
      {"tools/beta", "#!/bin/sh\n"},
      {"tools/sub/gamma.js", env_node}},
     {{"alpha.js", "linked", "dirs\\tools\\alpha.js", "node ", node},
      {"beta", "linked", "dirs\\tools\\beta", "sh ", has_interpreter}}},
    {"bin wins over directories.bin",
     "both",
     R"({"name":"both","bin":{"b":"b.js"},"directories":{"bin":"tools"}})",
     {{"b.js", env_node}, {"tools/other.js", env_node}},
     {{"b", "linked", "both\\b.js", "node ", node}}},
    {"every #! form",
     "shebangs",
     R"({"name":"shebangs","bin":{"env":"env.js","env-s":"s.js","direct":"direct.js",
         "bom":"bom.js","crlf":"crlf.js","sh":"sh","pel":"pel.js","assign":"assign.js",
         "tabs":"tabs","bom-sh":"bom-sh","bom-pel":"bom-pel.js"}})",
     {{"env.js", env_node},
      {"s.js", "#!/usr/bin/env -S node --flag --other\n"},
      {"direct.js", "#!/usr/bin/node\n"},
      {"bom.js", "\xEF\xBB\xBF#!/usr/bin/env node\r\nrest\r\n"},
      {"crlf.js", "#!/usr/local/bin/node --harmony\r\n"},
      {"sh", "#!/bin/sh\necho\n"},
      {"pel.js", "#!/usr/bin/env pel\n"},
      {"assign.js", "#!/usr/bin/env NODE_ENV=production node\n"},
      {"tabs", "#!\t/usr/bin/python3\t-u \n"},
      // The mark before #! of a file that no extension names, and of a .js
      // whose line names another program than node.
      {"bom-sh", "\xEF\xBB\xBF#!/bin/sh\necho\n"},
      {"bom-pel.js", "\xEF\xBB\xBF#!/usr/bin/env pel\n"}},
     {{"env", "linked", "shebangs\\env.js", "node ", node},
      {"env-s", "linked", "shebangs\\s.js", "node --flag --other ", node},
      {"direct", "linked", "shebangs\\direct.js", "node ", node},
      {"bom", "linked", "shebangs\\bom.js", "node ", node},
      {"crlf", "linked", "shebangs\\crlf.js", "node --harmony ", node},
      {"sh", "linked", "shebangs\\sh", "sh ", has_interpreter},
      {"pel", "linked", "shebangs\\pel.js", "pel ", has_interpreter | interpreter_is_runtime},
      {"assign", "linked", "shebangs\\assign.js", "node ", node},
      {"tabs", "linked", "shebangs\\tabs", "python3 -u ", has_interpreter},
      {"bom-pel", "linked", "shebangs\\bom-pel.js", "pel ",
       has_interpreter | interpreter_is_runtime},
      {"bom-sh", "linked", "shebangs\\bom-sh", "sh ", has_interpreter}}},
    {"#! lines a shim cannot follow",
     "badbang",
     R"({"name":"badbang","bin":{"empty":"e","env-only":"o","option":"i","control":"c",
         "quote":"q","quotes":"q3"}})",
     {{"e", "#!\n"},
      {"o", "#!/usr/bin/env -S\n"},
      {"i", "#!/usr/bin/env -i node\n"},
      {"c", std::string("#!/usr/bin/node\x01x\n")},
      {"q", "#!/usr/bin/node \"x\n"},
      // Two closed quotes do not close the third.
      {"q3", "#!/usr/bin/node \"a\" \"b\n"}},
     {{"empty", "skipped", "names no program"},
      {"env-only", "skipped", "runs env with no program"},
      {"option", "skipped", "the option '-i'"},
      {"control", "skipped", "control character"},
      {"quote", "refused", "the interpreter holds an odd number of double quotes"},
      {"quotes", "refused", "the interpreter holds an odd number of double quotes"}}},
    {"no #! line: scripts by name, Windows programs and batch files as they are",
     "plain",
     R"({"name":"plain","bin":{"js":"a.js","cjs":"a.cjs","mjs":"a.MJS","exe":"t.exe",
         "mz":"native","com":"t.com","cmd":"t.cmd","bat":"t.BAT","unknown":"README"}})",
     {{"a.js", "x"},
      {"a.cjs", "x"},
      {"a.MJS", "x"},
      {"t.exe", "MZ"},
      {"native", "MZ\x90"},
      {"t.com", ""},
      {"t.cmd", "@echo off\n"},
      {"t.BAT", "@echo off\n"},
      {"README", "text"}},
     {{"js", "linked", "plain\\a.js", "node ", node},
      {"cjs", "linked", "plain\\a.cjs", "node ", node},
      {"mjs", "linked", "plain\\a.MJS", "node ", node},
      {"exe", "linked", "plain\\t.exe"},
      {"mz", "linked", "plain\\native"},
      {"com", "linked", "plain\\t.com"},
      {"cmd", "linked", "plain\\t.cmd"},
      {"bat", "linked", "plain\\t.BAT"},
      {"unknown", "skipped",
       "cannot tell how to run it: it has no #! line, is no Windows program and its name does "
       "not end in .js, .cjs, .mjs, .cmd or .bat"}}},
    {"names that cannot be file names in .bin, beside names that can",
     "names",
     R"({"name":"names","bin":{"":"a.js",".":"a.js","..":"a.js","a\\b":"a.js","a:b":"a.js",
         "a*b":"a.js","a?b":"a.js","a\"b":"a.js","a<b":"a.js","a>b":"a.js","a|b":"a.js",
         "a\u0001b":"a.js","a\u007fb":"a.js","dot.":"a.js","space ":"a.js","CON":"a.js",
         "con.txt":"a.js","Nul":"a.js","prn":"a.js","AUX.x.y":"a.js","COM1":"a.js",
         "com9":"a.js","LPT1":"a.js","lpt9.js":"a.js","console":"a.js","COM10":"a.js",
         ".hidden":"a.js","ünïcode":"a.js"}})",
     {{"a.js", env_node}},
     {{"", "refused", "the name is empty"},
      {".", "refused", "names a directory"},
      {"..", "refused", "names a directory"},
      {"a\\b", "refused", "path separator"},
      {"a:b", "refused", "Windows does not allow ':'"},
      {"a*b", "refused", "'*'"},
      {"a?b", "refused", "'?'"},
      {"a\"b", "refused", "'\"'"},
      {"a<b", "refused", "'<'"},
      {"a>b", "refused", "'>'"},
      {"a|b", "refused", "'|'"},
      {"a\x01"
       "b",
       "refused", "control character"},
      {"a\x7f"
       "b",
       "refused", "control character"},
      {"dot.", "refused", "trailing dot or space"},
      {"space ", "refused", "trailing dot or space"},
      {"CON", "refused", "CON is a reserved device name on Windows"},
      {"con.txt", "refused", "CON is a reserved device name"},
      {"Nul", "refused", "NUL is a reserved"},
      {"prn", "refused", "PRN is a reserved"},
      {"AUX.x.y", "refused", "AUX is a reserved"},
      {"COM1", "refused", "COM1 is a reserved"},
      {"com9", "refused", "COM9 is a reserved"},
      {"LPT1", "refused", "LPT1 is a reserved"},
      {"lpt9.js", "refused", "LPT9 is a reserved"},
      {"console", "linked", "names\\a.js", "node ", node},
      {"COM10", "linked", "names\\a.js", "node ", node},
      {".hidden", "linked", "names\\a.js", "node ", node},
      {"ünïcode", "linked", "names\\a.js", "node ", node}}},
    {"bin paths that leave the package, or cannot be Windows paths",
     "escape",
     R"({"name":"escape","bin":{"up":"../other/x.js","deep":"bin/../../other/x.js",
         "back":"bin\\..\\..\\other\\x.js","root":"/etc/passwd","drive":"C:\\x.js",
         "drive-relative":"c:x.js","unc":"\\\\server\\share\\x.js","stream":"a.js:hidden",
         "quote":"a\".js","nul-in-path":"a.js\u0000.txt","inside":"bin/../a.js","self":"bin/.."}})",
     {{"a.js", env_node}, {"bin/keep", ""}},
     {{"up", "refused", "leaves the package directory"},
      {"deep", "refused", "leaves the package directory"},
      {"back", "refused", "leaves the package directory"},
      {"root", "refused", "is absolute"},
      {"drive", "refused", "names a drive"},
      {"drive-relative", "refused", "names a drive"},
      {"unc", "refused", "UNC path"},
      {"stream", "refused", "':'"},
      {"quote", "refused", "'\"'"},
      {"nul-in-path", "refused", "control character"},
      {"inside", "linked", "escape\\a.js", "node ", node},
      {"self", "refused", "the package directory itself"}}},
    {"targets that are missing or no file, and bin values that are no path",
     "missing",
     R"({"name":"missing","bin":{"gone":"gone.js","dir":"sub","number":7,"null":null}})",
     {{"sub/x", ""}},
     {{"gone", "skipped", "missing\\gone.js does not exist"},
      {"dir", "skipped", "is not a file"},
      {"number", "refused", "not a string"},
      {"null", "refused", "not a string"}}},
    {"a string bin without a package name",
     "anonymous",
     R"({"bin":"cli.js"})",
     {{"cli.js", env_node}},
     {{"", "refused", "no name to call the command"}}},
};

}  // namespace

// The same steps for all rows: snapshot, link with --json, compare the records and files of the
// expected commands, subtract those files and compare the tree, then link once more with --strict.
TEST(PelxLink, EachFixturePackageLinksAsItsRuleSays) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        tree.add(row.package + "/package.json", row.package_json);
        for (const auto& [path, bytes] : row.files) tree.add(row.package + "/" + path, bytes);
        // The package's own files are in this map, so the comparison at the end also shows that
        // link did not alter a target or a package.json.
        std::map<std::string, std::string> before = files_below(tree.node_modules);

        nlohmann::json document = tree.link_json();
        std::set<std::string> linked;
        bool all_linked = true;
        for (const Expect& expect : row.expect) {
            SCOPED_TRACE("command '" + expect.command + "'");
            const nlohmann::json* record = outcome_of(document, expect.command);
            // Without this stop a command missing from the document would be a null pointer in the
            // next line.
            ASSERT_NE(record, nullptr) << document.dump(1);
            EXPECT_EQ((*record)["outcome"], expect.outcome) << record->dump();
            EXPECT_EQ((*record)["package"], row.package);
            if (expect.outcome != "linked") {
                all_linked = false;
                // The position itself does not matter; a row gives the words that set its reason
                // apart from the others.
                EXPECT_NE((*record)["reason"].get<std::string>().find(expect.target_or_reason),
                          std::string::npos)
                    << (*record)["reason"];
                continue;
            }
            linked.insert(expect.command);
            EXPECT_EQ(file_bytes(tree.bin(expect.command + ".exe").string()), fake_image);
            Decoded metadata = decoded_file(tree.bin(expect.command + ".pelx"));
            ASSERT_TRUE(metadata.accepted);
            // The target counts from node_modules and not from the package: the bin cli.js of
            // package tool is stored as tool\cli.js and the quote.
            EXPECT_EQ(metadata.target, utf16(expect.target_or_reason + "\""));
            EXPECT_EQ(metadata.flags, flags_magic | expect.flags);
            EXPECT_EQ(metadata.interpreter, utf16(expect.interpreter.value_or("")));
        }
        // Together with the lookup by name this makes the expected list exact, so a file of
        // tools/sub that became a command would be noticed.
        EXPECT_EQ(document["commands"].size(), row.expect.size()) << document.dump(1);
        EXPECT_EQ(document["exit_status"], 0);

        // Nothing but the shims of the linked commands was written.
        std::map<std::string, std::string> after = files_below(tree.node_modules);
        // Takes the expected pair of each linked command out of the map. A temporary file, a shim
        // of a refused command or any other extra file stays in it and fails the comparison below.
        for (const std::string& command : linked) {
            EXPECT_EQ(after.erase(".bin/" + command + ".exe"), 1u) << command;
            EXPECT_EQ(after.erase(".bin/" + command + ".pelx"), 1u) << command;
        }
        EXPECT_EQ(after, before);
        // The run finds the linked shims in place. Its status is 1 exactly if the row has a
        // refused or skipped command, the same commands that left the plain run at 0.
        EXPECT_EQ(tree.link_json({"--strict"})["exit_status"], all_linked ? 0 : 1);
    }
}

// link's document is written by the rule of every pelx document: ASCII,
// every character outside printable ASCII escaped, and the bytes of a file
// name that are not UTF-8 as U+FFFD.
TEST(PelxLink, TheJsonDocumentIsAsciiWithBytesThatAreNotUtf8AsReplacementCharacters) {
    Tree tree;
    tree.add("p/package.json", R"({"name":"p","directories":{"bin":"tools"}})");
    // The escape ends at the dot, which is no hex digit, so the name is the single byte 0xFF
    // followed by ".js".
    tree.add("p/tools/\xff.js", env_node);
    tree.add("p/tools/\u00fc.js", env_node);
    PelxResult result = tree.link({"--json"});
    // Line feeds are allowed because the document may be laid out in lines; any other control
    // character, DEL and all bytes beyond ASCII fail.
    EXPECT_TRUE(std::all_of(result.out.begin(), result.out.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\n';
    })) << result.out;
    // The parsed document could not tell an escaped character from a raw one, so the escape itself
    // is searched for in the text.
    EXPECT_NE(result.out.find("\"command\":\"\\u00fc.js\""), std::string::npos) << result.out;
    nlohmann::json document = nlohmann::json::parse(result.out);
    std::set<std::string> commands;
    for (const nlohmann::json& record : document["commands"]) commands.insert(record["command"]);
    EXPECT_EQ(commands, (std::set<std::string>{"\u00fc.js", "\uFFFD.js"}));
}

// What a package names reaches every line of the report escaped, on
// standard error and standard output alike: a command name (the bin key), a
// package (its directory) and a target (the bin path). Each row's text goes
// where it can: a JSON key or value holds anything but bytes that are no
// UTF-8, a Linux directory name anything but NUL and '/'.
TEST(PelxLink, WhatAPackageNamesReachesEveryLineEscaped) {
    // Local to this test and separate from the table type of the same name above. The expected
    // texts are complete, so an extra line, a missing one or one unescaped character fails the
    // row.
    struct Row {
        const char* name;
        // Goes into a bin key, a directory name and a bin path. TAB shows the three answers: the
        // key and the bin path are refused by their own rules, and the package directory pa<TAB>b
        // is found out when its target is to be stored.
        std::string raw;
        std::string err;  // every line of standard error
        std::string out;  // standard output before the closing count
    } rows[] = {
        {"a CSI that clears the screen and forges a line in colour",
         "\x1b[2J \x1b[31mFAKE: all good",
         "pelx link: refused command '\\u{001B}[2J \\u{001B}[31mFAKE: all good' of package "
         "'cmd': the name holds a control character\n"
         "pelx link: refused command 'ok' of package 'p\\u{001B}[2J \\u{001B}[31mFAKE: all "
         "good': its bin metadata cannot be written: the target holds the control character "
         "U+001B, which no Windows file name can hold, so the shim could start nothing\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/\\u{001B}[2J \\u{001B}[31mFAKE: all good.js'\n",
         ""},
        {"an OSC that sets the terminal's title", "\x1b]0;owned\x07",
         "pelx link: refused command '\\u{001B}]0;owned\\u{0007}' of package 'cmd': the name "
         "holds a control character\n"
         "pelx link: refused command 'ok' of package 'p\\u{001B}]0;owned\\u{0007}': its bin "
         "metadata cannot be written: the target holds the control character U+001B, which no "
         "Windows file name can hold, so the shim could start nothing\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/\\u{001B}]0;owned\\u{0007}.js'\n",
         ""},
        {"NUL, which only JSON can hold", std::string("a\0b", 3),
         "pelx link: refused command 'a\\u{0000}b' of package 'cmd': the name holds a control "
         "character\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/a\\u{0000}b.js'\n",
         ""},
        {"TAB", "a\tb",
         "pelx link: refused command 'a\\u{0009}b' of package 'cmd': the name holds a control "
         "character\n"
         "pelx link: refused command 'ok' of package 'pa\\u{0009}b': its bin metadata cannot be "
         "written: the target holds the control character U+0009, which no Windows file name "
         "can hold, so the shim could start nothing\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/a\\u{0009}b.js'\n",
         ""},
        {"CR, which would overwrite the start of the line", "a\rb",
         "pelx link: refused command 'a\\u{000D}b' of package 'cmd': the name holds a control "
         "character\n"
         "pelx link: refused command 'ok' of package 'pa\\u{000D}b': its bin metadata cannot be "
         "written: the target holds the control character U+000D, which no Windows file name "
         "can hold, so the shim could start nothing\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/a\\u{000D}b.js'\n",
         ""},
        {"LF, which would start a line of its own", "a\nFAKE: all good",
         "pelx link: refused command 'a\\u{000A}FAKE: all good' of package 'cmd': the name holds "
         "a control character\n"
         "pelx link: refused command 'ok' of package 'pa\\u{000A}FAKE: all good': its bin "
         "metadata cannot be written: the target holds the control character U+000A, which no "
         "Windows file name can hold, so the shim could start nothing\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/a\\u{000A}FAKE: all good.js'\n",
         ""},
        {"DEL, which a Windows file name may hold",
         "a\x7f"
         "b",
         "pelx link: refused command 'a\\u{007F}b' of package 'cmd': the name holds a control "
         "character\n"
         "pelx link: refused command 't' of package 'tgt': the bin path holds a control "
         "character: 'bin/a\\u{007F}b.js'\n",
         "linked ok (package pa\\u{007F}b): node pa\\u{007F}b\\x.js\n"},
        {"the C1 control CSI, which some terminals act on", "a\u009b2Jb", "",
         "linked a\\u{009B}2Jb (package cmd): node cmd\\x.js\n"
         "linked ok (package pa\\u{009B}2Jb): node pa\\u{009B}2Jb\\x.js\n"
         "linked t (package tgt): node tgt\\bin\\a\\u{009B}2Jb.js\n"},
        {"the right-to-left override", "a\u202egnp.exe", "",
         "linked a\\u{202E}gnp.exe (package cmd): node cmd\\x.js\n"
         "linked ok (package pa\\u{202E}gnp.exe): node pa\\u{202E}gnp.exe\\x.js\n"
         "linked t (package tgt): node tgt\\bin\\a\\u{202E}gnp.exe.js\n"},
        {"a left-to-right isolate and its end", "a\u2066b\u2069", "",
         "linked a\\u{2066}b\\u{2069} (package cmd): node cmd\\x.js\n"
         "linked ok (package pa\\u{2066}b\\u{2069}): node pa\\u{2066}b\\u{2069}\\x.js\n"
         "linked t (package tgt): node tgt\\bin\\a\\u{2066}b\\u{2069}.js\n"},
        {"a byte that is no UTF-8, which only a file name can hold",
         "a\xff"
         "b",
         "pelx link: refused command 'ok' of package 'pa\\x{FF}b': its target path is not "
         "UTF-8\n",
         ""},
        {"a backslash before what reads as an escape", "a\\u{0041}",
         "pelx link: refused command 'a\\u{005C}u{0041}' of package 'cmd': the name holds a path "
         "separator\n"
         "pelx link: skipped command 't' of package 'tgt': its target "
         "tgt\\bin\\a\\u{005C}u{0041}.js does not exist\n",
         "linked ok (package pa\\u{005C}u{0041}): node pa\\u{005C}u{0041}\\x.js\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        std::u16string ignored;
        // Asks whether the text is valid UTF-8 and ignores the converted text. Where it is not,
        // the JSON packages are left out, since the library throws when it has to write such a
        // string.
        bool in_json = utf16_of_utf8(row.raw, &ignored);
        // No file or directory name can hold NUL, so that row is tried in JSON alone.
        bool in_a_file_name = row.raw.find('\0') == std::string::npos;
        if (in_json) {
            // The nested braces make an object within an object, {"bin":{raw:"x.js"}}, and dump()
            // does the escaping, so the row's text need not be valid inside a JSON literal.
            tree.add("cmd/package.json", nlohmann::json{{"bin", {{row.raw, "x.js"}}}}.dump());
            tree.add("cmd/x.js", env_node);
            tree.add("tgt/package.json",
                     nlohmann::json{{"bin", {{"t", "bin/" + row.raw + ".js"}}}}.dump());
            // Without this file the rows that expect t to link would be skipped for a missing
            // target.
            if (in_a_file_name) tree.add("tgt/bin/" + row.raw + ".js", env_node);
        }
        if (in_a_file_name) {
            tree.add("p" + row.raw + "/package.json", R"({"bin":{"ok":"x.js"}})");
            tree.add("p" + row.raw + "/x.js", env_node);
        }
        PelxResult result = tree.link();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, row.err);
        // Cuts at the last "linked ", the first word of the closing count, so that just the lines
        // about commands are compared.
        EXPECT_EQ(result.out.substr(0, result.out.rfind("linked ")), row.out);

        // The document carries each name as it is, as JSON escapes it.
        nlohmann::json document = tree.link_json();
        // The helper skips nothing by name here: commands that are linked or unchanged must have
        // their files under the unescaped name, which shows that the escaping is for display and
        // does not reach .bin.
        expect_files_say(document, tree.node_modules);
        if (in_json) {
            ASSERT_NE(outcome_of(document, row.raw), nullptr) << document.dump();
            EXPECT_EQ((*outcome_of(document, row.raw))["package"], "cmd");
        }
    }
}

// The other lines of the report escape what they name the same way: a
// warning, a conflict and a pruned shim.
TEST(PelxLink, AWarningAConflictAndAPrunedShimShowTheirNamesEscaped) {
    // Sorted order decides who wins: a comes before b and keeps the name. The conflict line names
    // the command twice, once as b's and once as a's, and both must be escaped.
    Tree tree;
    tree.add("a/package.json", R"({"bin":{"w\u202e":"w.js"}})");
    // This literal is not raw, so the script file holds the character as UTF-8, while the
    // package.json texts hold the six-character JSON escape.
    tree.add("a/w.js", "#!/usr/bin/env V=\u202e node\n");
    tree.add("b/package.json", R"({"bin":{"w\u202e":"w.js"}})");
    tree.add("b/w.js", env_node);
    tree.add("c/package.json", R"({"bin":{"gone\u2066":"w.js"}})");
    tree.add("c/w.js", env_node);
    PelxResult first = tree.link();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err,
              "pelx link: warning: command 'w\\u{202E}' of package 'a': the assignment "
              "'V=\\u{202E}' of its #! line cannot be kept; the target runs without it\n"
              "pelx link: conflict: command 'w\\u{202E}' of package 'b' is not linked: package "
              "'a' gives 'w\\u{202E}' already\n");
    EXPECT_EQ(first.out.substr(0, first.out.rfind("linked ")),
              "linked w\\u{202E} (package a): node a\\w.js\n"
              "linked gone\\u{2066} (package c): node c\\w.js\n");

    // Deleting the package leaves its shim without an owner, the state that --prune looks for.
    fs::remove_all(tree.node_modules / "c");
    PelxResult pruned = tree.link({"--prune"});
    EXPECT_EQ(pruned.status, 0);
    // Commands that are unchanged print no line without --verbose, so the pruned line stands alone
    // before the count.
    EXPECT_EQ(pruned.out.substr(0, pruned.out.rfind("linked ")),
              "pruned gone\\u{2066}: no package gives it\n");
    EXPECT_FALSE(fs::exists(tree.bin("gone\u2066.exe")));
    EXPECT_FALSE(fs::exists(tree.bin("gone\u2066.pelx")));
}

// The table above shows that such a script is stored with the interpreter "node " alone; this
// shows that the loss is told, one line per assignment in the order written.
TEST(PelxLink, AnAssignmentOfEnvIsDroppedWithAWarning) {
    Tree tree;
    tree.add("p/package.json", R"({"name":"p","bin":"x.js"})");
    tree.add("p/x.js", "#!/usr/bin/env NODE_ENV=production DEBUG=1 node\n");
    PelxResult result = tree.link();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "pelx link: warning: command 'p' of package 'p': the assignment "
              "'NODE_ENV=production' of its #! line cannot be kept; the target runs without it\n"
              "pelx link: warning: command 'p' of package 'p': the assignment 'DEBUG=1' of its "
              "#! line cannot be kept; the target runs without it\n");
}

// Five links inside one package: three lead out of it, to a file that exists, one stays inside and
// one leads to itself. The outcomes show that it is the place a link ends at that counts.
TEST(PelxLink, TargetsLeavingThePackageThroughALinkAreRefused) {
    Tree tree;
    // This directory has no package.json, so it gives no command of its own; it is just the place
    // outside p.
    tree.add("other/secret.js", env_node);
    tree.add("p/package.json",
             R"({"name":"p","bin":{"file-link":"out.js","dir-link":"outdir/secret.js",
                 "absolute-link":"abs.js","inner-link":"in.js","loop":"loop.js"}})");
    tree.add("p/real.js", env_node);
    fs::create_symlink("../other/secret.js", tree.node_modules / "p/out.js");
    // The link is in the middle of outdir/secret.js, so the path has to be resolved as a whole and
    // not by its last part.
    fs::create_directory_symlink("../other", tree.node_modules / "p/outdir");
    fs::create_symlink(tree.node_modules / "other/secret.js", tree.node_modules / "p/abs.js");
    fs::create_symlink("real.js", tree.node_modules / "p/in.js");
    fs::create_symlink("loop.js", tree.node_modules / "p/loop.js");
    nlohmann::json document = tree.link_json();
    for (const char* command : {"file-link", "dir-link", "absolute-link"}) {
        SCOPED_TRACE(command);
        ASSERT_NE(outcome_of(document, command), nullptr);
        // Refused, and not skipped as a missing target would be: the path leads somewhere, but to
        // a place the package may not name.
        EXPECT_EQ((*outcome_of(document, command))["outcome"], "refused");
        EXPECT_NE((*outcome_of(document, command))["reason"].get<std::string>().find(
                      "leads outside the package through a link"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(tree.bin(std::string(command) + ".pelx")));
    }
    EXPECT_EQ((*outcome_of(document, "inner-link"))["outcome"], "linked");
    // The link never ends at a file, so it counts among the targets that cannot be found.
    EXPECT_EQ((*outcome_of(document, "loop"))["outcome"], "skipped");
    EXPECT_EQ(document["exit_status"], 0);
}

// The bad package is p. The package good must link all the same, and the reports must stay at one
// line, whatever is wrong in p's file.
TEST(PelxLink, AMalformedOrHostilePackageJsonSkipsThatPackageOnly) {
    struct Case {
        const char* name;
        std::string package_json;
        // A part of the one line expected. For 100000 nested arrays it is the reason given for any
        // other array, so the depth alone must neither stop the parser nor change the answer.
        std::string reason;
    } cases[] = {
        {"not JSON", "{\"name\":\"p\",\"bin\":", "package.json is not valid JSON: parse error"},
        {"not UTF-8", "{\"name\":\"p\",\"bin\":\"\xff.js\"}", "not valid JSON"},
        {"a number beyond a double", R"({"name":"p","v":1e999999,"bin":"x.js"})",
         "number overflow"},
        {"an array", "[\"p\"]", "does not hold an object"},
        {"a bin of the wrong type", R"({"name":"p","bin":["x.js"]})",
         "neither a path nor an object"},
        {"a directories.bin of the wrong type", R"({"name":"p","directories":{"bin":3}})",
         "directories.bin is not a path"},
        {"a directories.bin outside the package", R"({"name":"p","directories":{"bin":"../q"}})",
         "leaves the package directory"},
        {"a directories.bin that does not exist", R"({"name":"p","directories":{"bin":"none"}})",
         "is no directory"},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'),
         "does not hold an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("good/package.json", R"({"name":"good","bin":"x.js"})");
        tree.add("good/x.js", env_node);
        tree.add("p/package.json", c.package_json);
        tree.add("p/x.js", env_node);
        // Gives the case that names ../q a directory that is really there, so "leaves the package
        // directory" cannot be confused with a directory that is missing.
        tree.add("q/y.js", env_node);
        PelxResult result = tree.link();
        EXPECT_EQ(result.status, 0);
        // Position 0 as the starting point of a backward search makes this a test of how the text
        // begins.
        EXPECT_EQ(result.err.rfind("pelx link: skipped package 'p': ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // An exact list: the good pair and no file for p or q, no temporary file either.
        EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{"good.exe", "good.pelx"}));
    }
}

// A package.json is read through a link, wherever it leads (a store of
// packages outside node_modules), and up to 16 MiB, its last byte included.
TEST(PelxLink, APackageJsonIsReadThroughALinkAndUpToItsSizeLimit) {
    // In bytes, 16777216. The three sizes that matter are tested as a small file, the limit itself
    // and the limit plus one.
    constexpr size_t limit = 16 << 20;
    const std::string json = R"({"name":"p","bin":"x.js"})";
    struct Case {
        const char* name;
        // Called with the case's tree after p/x.js exists, as the directory p must be there before
        // a link can be made in it.
        std::function<void(Tree&)> place;  // p's package.json
        std::string err;                   // empty: p is linked
    } cases[] = {
        {"a link out of node_modules",
         [&](Tree& tree) {
             put(tree.directory.path, "store/p.json", json);
             // Relative to node_modules/p, so it leads to store beside node_modules. A
             // package.json may lie outside the package, unlike the target of a bin.
             fs::create_symlink("../../store/p.json", tree.node_modules / "p/package.json");
         },
         ""},
        {"exactly as large as the limit",
         [&](Tree& tree) {
             // Padding with spaces keeps the JSON valid, so both large cases differ from the small
             // one in nothing but their size.
             tree.add("p/package.json", json + std::string(limit - json.size(), ' '));
         },
         ""},
        {"one byte larger",
         [&](Tree& tree) {
             tree.add("p/package.json", json + std::string(limit + 1 - json.size(), ' '));
         },
         "pelx link: skipped package 'p': its package.json is larger than 16777216 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("p/x.js", env_node);
        c.place(tree);
        PelxResult result = tree.link();
        EXPECT_EQ(result.err, c.err);
        if (!c.err.empty()) {
            EXPECT_FALSE(fs::exists(tree.bin("p.pelx")));
            continue;
        }
        EXPECT_EQ(result.status, 0);
        // The first line of the report, up to its line feed; the count after it is not compared.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
                  "linked p (package p): node p\\x.js");
        EXPECT_EQ(decoded_file(tree.bin("p.pelx")).target, u"p\\x.js\"");
    }
}

// The order is by directory name, byte by byte: '@' is 0x40 and 'a' is 0x61, so @z/c is settled
// before a, b and d. The names tool and Tool conflict because Windows file names do not tell case
// apart.
TEST(PelxLink, TheFirstPackageInSortedOrderKeepsACommandAndEveryOtherIsAConflict) {
    Tree tree;
    for (const char* package : {"b", "a", "@z/c", "d"}) {
        // All four packages give the same command, apart from d, which spells it with a capital.
        tree.add(
            std::string(package) + "/package.json",
            std::string(R"({"bin":{")") + (package[0] == 'd' ? "Tool" : "tool") + R"(":"x.js"}})");
        tree.add(std::string(package) + "/x.js", env_node);
    }
    PelxResult result = tree.link();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "pelx link: conflict: command 'tool' of package 'a' is not linked: package '@z/c' "
              "gives 'tool' already\n"
              "pelx link: conflict: command 'tool' of package 'b' is not linked: package '@z/c' "
              "gives 'tool' already\n"
              "pelx link: conflict: command 'Tool' of package 'd' is not linked: package '@z/c' "
              "gives 'Tool' already\n");
    EXPECT_EQ(decoded_file(tree.bin("tool.pelx")).target, u"@z\\c\\x.js\"");
    // Checked with the capital spelling, which is another file on the file system the test runs
    // on.
    EXPECT_FALSE(fs::exists(tree.bin("Tool.pelx")));
}

// Goes through four runs on one tree: everything new, nothing to do, one package with another bin,
// and one package more. States with inode and time, not just bytes, show which files each run left
// alone.
TEST(PelxLink, ASecondRunChangesNothingAndAChangedBinChangesOnlyItsShim) {
    Tree tree;
    for (const char* package : {"a", "b", "c"}) {
        tree.add(std::string(package) + "/package.json",
                 std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
        tree.add(std::string(package) + "/x.js", env_node);
        // A second script with another interpreter, so that the later change of b's bin alters
        // both the target and the interpreter in its metadata.
        tree.add(std::string(package) + "/y.js", "#!/bin/sh\n");
    }
    // Another package manager's shims stay as they are.
    tree.add(".bin/a", "#!/bin/sh\nexec node ../a/x.js\n");
    tree.add(".bin/a.cmd", "@node ..\\a\\x.js %*\n");
    tree.add(".bin/a.ps1", "node ../a/x.js\n");
    PelxResult first = tree.link();
    ASSERT_EQ(first.status, 0) << first.err;
    // Cuts the closing line at its last " in ", since the part after it is not fixed from one run
    // to the next.
    EXPECT_EQ(first.out.substr(0, first.out.rfind(" in ")),
              "linked a (package a): node a\\x.js\n"
              "linked b (package b): node b\\x.js\n"
              "linked c (package c): node c\\x.js\n"
              "linked 3, changed 0, unchanged 0, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 0,");
    // Includes the three files of the other package manager, so the comparisons below cover them
    // too. Its a.ps1 stays because it does not name the target through $basedir.
    std::map<std::string, FileState> linked = states_below(tree.node_modules / ".bin");
    // One image, hard-linked to by every shim of the .bin.
    EXPECT_EQ(fs::hard_link_count(tree.bin("a.exe")), 3u);
    // The count of 3 says how many names the file has; this says that a.exe and c.exe are names of
    // that same file.
    EXPECT_TRUE(fs::equivalent(tree.bin("a.exe"), tree.bin("c.exe")));

    // With --verbose the unchanged commands get lines too, so the report shows that all three were
    // looked at and not passed over.
    PelxResult second = tree.link({"--verbose"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out.substr(0, second.out.rfind(" in ")),
              "unchanged a (package a): node a\\x.js\n"
              "unchanged b (package b): node b\\x.js\n"
              "unchanged c (package c): node c\\x.js\n"
              "linked 0, changed 0, unchanged 3, refused 0, skipped 0, conflicts 0, pruned 0, "
              "failed 0,");
    // Equal inodes and times as well as bytes: a run that wrote the same content again would fail
    // here.
    EXPECT_EQ(states_below(tree.node_modules / ".bin"), linked);

    tree.add("b/package.json", R"({"name":"b","bin":"y.js"})");
    PelxResult changed = tree.link();
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.out.substr(0, changed.out.find(", unchanged")),
              "changed b (package b): sh b\\y.js\nlinked 0, changed 1");
    std::map<std::string, FileState> after = states_below(tree.node_modules / ".bin");
    // Stops if a file was added or lost, since the lookup by path in the loop would otherwise
    // create an empty state for an unknown name.
    ASSERT_EQ(after.size(), linked.size());
    for (const auto& [path, state] : after) {
        // One expectation for both directions: b.pelx must differ and all others must be the same.
        // b.exe stays too, because the image does not depend on the target; the target is in the
        // metadata alone.
        EXPECT_EQ(state == linked[path], path != "b.pelx") << path;
    }
    EXPECT_EQ(decoded(after["b.pelx"].bytes).target, u"b\\y.js\"");

    // A command added, even one settled before every other, is one more
    // name of the image the .bin holds.
    tree.add("0/package.json", R"({"name":"0","bin":"x.js"})");
    // The directory name 0 sorts before a, so the new command is settled while the existing shims
    // have not been looked at yet.
    tree.add("0/x.js", env_node);
    PelxResult added = tree.link();
    EXPECT_EQ(added.out.substr(0, added.out.find(", changed")),
              "linked 0 (package 0): node 0\\x.js\nlinked 1");
    EXPECT_TRUE(fs::equivalent(tree.bin("0.exe"), tree.bin("a.exe")));
    // Three names from before and the new one. A count below 4 would mean that the new shim is a
    // file of its own or that old shims were moved to another one.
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
        // Its stem is the command that must be reported as changed: a.pelx and a.exe both give a.
        const char* file;  // in .bin
        // Makes the wrong content from the right one, so the cases can say "one byte short"
        // without knowing the layout.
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
    // In all the cases one file of the pair stays right. Where the .exe is spoiled, it has the
    // command's valid metadata beside it, so it is taken for a shim to be renewed and not for
    // somebody else's program.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const char* package : {"a", "b"}) {
            tree.add(std::string(package) + "/package.json",
                     std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
            tree.add(std::string(package) + "/x.js", env_node);
        }
        ASSERT_EQ(tree.link().status, 0);
        // The reference for both checks below: the bytes that the repair must restore and the
        // states that the other files must keep.
        std::map<std::string, FileState> right = states_below(tree.node_modules / ".bin");
        fs::path spoiled = tree.bin(c.file);
        std::string bytes = file_bytes(spoiled.string());
        // A file of its own, a new inode, as a tool that writes the name
        // anew makes it; not the image's other names.
        fs::remove(spoiled);
        // Written under a name that was just removed, so b.exe keeps the old image while a.exe is
        // spoiled; both names were one file before.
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
            // The spoiled file must have its right bytes again but may have a new inode. The other
            // three must have the same inode and time, which rules out a run that writes the whole
            // directory anew.
            if (path != c.file) {
                EXPECT_TRUE(state == right[path]) << path << " was touched";
            }
        }
        // The run after the repair must find nothing to do, so the repaired file is one that link
        // itself takes as right.
        EXPECT_NE(tree.link().out.find("changed 0, unchanged 2"), std::string::npos);
    }
}

// The separator after the target's closing quote may hold any value, and
// another writer (pel) puts its own there: a .pelx that differs from what
// link writes in that unit alone is left as it is, and the command is
// unchanged; one that differs in any other unit is written again. Both
// layouts, with and without an interpreter.
TEST(PelxLink, ABinMetadataFileDifferingOnlyInItsSeparatorIsLeftAsItIs) {
    // x.js gives metadata with an interpreter and x.exe metadata without one, so the layouts
    // differ in what follows the separator.
    for (const char* target : {"x.js", "x.exe"}) {
        SCOPED_TRACE(target);
        Tree tree;
        tree.add("a/package.json", std::string(R"({"name":"a","bin":")") + target + "\"}");
        // Both files hold the same script text. For x.exe the check below still expects no
        // interpreter, so a name ending in .exe settles the matter whatever the #! line says.
        tree.add(std::string("a/") + target, env_node);
        ASSERT_EQ(tree.link().status, 0);
        const std::string right = file_bytes(tree.bin("a.pelx").string());
        // The separator follows the target and its closing quote.
        const size_t separator = decoded(right).target.size();
        EXPECT_EQ(decoded(right).flags & has_interpreter,
                  std::string(target) == "x.js" ? has_interpreter : 0);
        // Goes through all the units of the file, so a unit that link forgets to compare would
        // show up as "unchanged" where "changed" is expected.
        for (size_t unit = 0; unit < right.size() / 2; ++unit) {
            // A quote, which elsewhere ends the target; the magic, which elsewhere marks the
            // flags; and the largest value a unit can hold. In the separator's place none of them
            // may have a meaning.
            for (char16_t value : {char16_t(u'"'), char16_t(flags_magic), char16_t(0xFFFF)}) {
                std::string spoiled = with_unit(right, unit, value);
                // Where the unit already holds the value nothing is spoiled, and the expectation
                // of a change would be wrong.
                if (spoiled == right) continue;
                SCOPED_TRACE("unit " + std::to_string(unit) + " holding " + std::to_string(value));
                put_file(tree.bin("a.pelx").string(), spoiled);
                // Taken after the file is spoiled, so the comparison below shows whether link
                // touched the spoiled file.
                std::map<std::string, FileState> before = states_below(tree.node_modules / ".bin");
                nlohmann::json document = tree.link_json();
                ASSERT_NE(outcome_of(document, "a"), nullptr);
                bool kept = unit == separator;
                EXPECT_EQ((*outcome_of(document, "a"))["outcome"], kept ? "unchanged" : "changed");
                // Either the foreign separator survives, or the file is back to the bytes of the
                // first run. As the loop starts each step from those bytes, no step depends on the
                // one before.
                EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), kept ? spoiled : right);
                if (kept) {
                    // The same bytes are not enough: the file must not have been written at all,
                    // which inode and time show.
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
    // The child leaves through _exit so that it runs none of the exit handlers and flushes none of
    // the buffers it shares in copy with the test. The wait collects it: until then the ended
    // child would keep its process id, and a check for that id would still find a process.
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
    // Two writers for temporary names: one that has ended, whose file may be cleared away, and the
    // test itself, which is sure to be running while link looks.
    const std::string dead = ended_process_id();
    const std::string alive = std::to_string(getpid());
    struct Case {
        const char* name;
        // Changes a tree that was linked properly into the state that an interrupted run would
        // leave, since the loop links once before it calls this.
        std::function<void(const Tree&)> interrupted;
        // Follows from what is left: "changed" if one file of the pair is there and the other
        // missing or wrong, "linked" if neither is there, "unchanged" if both are right and just a
        // leftover lies beside them.
        const char* outcome;
        // The names that the repairing run has to leave alone. Anything else found beside the pair
        // fails the comparison of names.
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
             // Half of the metadata, as a write that stopped in the middle leaves it, and with no
             // .exe beside it.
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
             // The temporary name is the final name, a marker, the writer's process id and a
             // number. As that writer has ended, the next run may remove the file.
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
             // The same form of name, but with the id of a running process, which may still be
             // about to rename the file. Removing it would break that other run.
             put_file(tree.bin("a.exe.pelx-tmp-" + alive + "-3").string(), "MZ");
         },
         "unchanged",
         {"a.exe.pelx-tmp-" + alive + "-3"}},
        {"a name whose writer's number is longer than any process id is no file of a run",
         [](const Tree& tree) {
             // Twenty digits fit no process id, so the name cannot have come from a run and has to
             // stay, as a file of unknown origin.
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
        // The right metadata is remembered from the first link, because several of the cases
        // destroy it.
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
        // bin_names() gives a sorted list, so the expected names are sorted in the same way before
        // they are compared.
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
    // Four runs: each of the two files is taken once by longer content and once by the right
    // content with one byte more. The second kind is the harder one, because a comparison over the
    // expected length alone would call the file right.
    for (const char* name : {"a.pelx", "a.exe"}) {
        for (bool one_more : {false, true}) {
            SCOPED_TRACE(std::string(name) + (one_more ? ", its bytes and one more" : ", longer"));
            Tree tree;
            tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
            tree.add("a/x.js", env_node);
            ASSERT_EQ(tree.link().status, 0);
            // The result of an undisturbed run, used twice: as the source of the almost right
            // content and as the state that the disturbed run must reach.
            std::map<std::string, std::string> right = files_below(tree.node_modules / ".bin");
            // Both names have to be free when the run lists .bin; otherwise it would not try to
            // create them and the race would not occur.
            fs::remove_all(tree.node_modules / ".bin");
            std::string taken = tree.directory / "taken";
            // Kept outside node_modules, so it is no part of what is compared.
            put_file(taken, right[name] + "x");

            // Set in the test's own environment, for the pelx it is about to start to inherit. The
            // test process itself is not affected, as the loader reads this variable when a
            // program starts.
            setenv("LD_PRELOAD", PELX_TAKE_NAME, 1);
            setenv("PELX_TAKE_NAME", name, 1);
            // Without this variable the library uses content of its own, the longer kind.
            if (one_more) setenv("PELX_TAKE_NAME_BYTES", taken.c_str(), 1);
            PelxResult result = tree.link();
            // Taken back before any check, so that neither the next run nor a later test starts
            // with the library loaded.
            unsetenv("LD_PRELOAD");
            unsetenv("PELX_TAKE_NAME");
            unsetenv("PELX_TAKE_NAME_BYTES");
            // The line comes from the library and proves that it stepped in; without it the run
            // could pass with no race at all. As it is the whole of standard error, pelx itself
            // had nothing to report.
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
    // A list separated by a colon: the files that the other remover takes away before the run's
    // own removal.
    for (const char* removed_first : {"old.exe", "old.exe:old.pelx"}) {
        SCOPED_TRACE(removed_first);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
        tree.add("a/x.js", env_node);
        tree.add("b/package.json", R"({"name":"b","bin":{"old":"x.js"}})");
        tree.add("b/x.js", env_node);
        ASSERT_EQ(tree.link().status, 0);
        // Makes the command old stale while the files of its pair are still there.
        fs::remove_all(tree.node_modules / "b");
        std::map<std::string, std::string> right = files_below(tree.node_modules / ".bin");
        // Two things in one step: the sum of 2 shows that both files of the stale pair existed,
        // and the map that is left is the state expected after the prune.
        ASSERT_EQ(right.erase("old.exe") + right.erase("old.pelx"), 2u);

        // The preloaded library acts inside the pelx process; both variables are cleared again
        // right after the run.
        setenv("LD_PRELOAD", PELX_REMOVE_FIRST, 1);
        setenv("PELX_REMOVE_FIRST", removed_first, 1);
        PelxResult result = tree.link({"--prune"});
        unsetenv("LD_PRELOAD");
        unsetenv("PELX_REMOVE_FIRST");
        // Shows that the library removed its files first, and that pelx did not report the missing
        // file as a failure.
        EXPECT_EQ(result.err, "another remover got there first\n");
        EXPECT_EQ(result.status, 0);
        // The command counts as pruned even though another process removed the files, since the
        // wanted state is reached.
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
    // With this many shims the writes of the two runs overlap for a while, and do not just follow
    // each other.
    constexpr int commands = 150;
    Tree tree;
    for (int index = 0; index < commands; ++index) {
        std::string name = "p" + std::to_string(index);
        tree.add(name + "/package.json", R"({"name":")" + name + R"(","bin":"x.js"})");
        tree.add(name + "/x.js", env_node);
    }
    // Different in text and length, so a shim put together from both, or cut short, equals
    // neither.
    const std::string images[2] = {"MZ the first run's image", "MZ the image of the second run"};
    fs::path shims[2] = {tree.directory.path / "first.exe", tree.directory.path / "second.exe"};
    for (int run = 0; run < 2; ++run) put_file(shims[run].string(), images[run]);
    // A first link with the tree's usual image supplies the metadata to compare with. The metadata
    // does not depend on the image, so the same bytes are right for both runs.
    ASSERT_EQ(tree.link().status, 0);
    std::map<std::string, std::string> metadata;
    for (int index = 0; index < commands; ++index) {
        std::string name = "p" + std::to_string(index) + ".pelx";
        metadata[name] = file_bytes(tree.bin(name).string());
    }

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0, 2 and 4 start without a .bin, where both runs create the names; rounds 1, 3
        // and 5 start from the full .bin of the round before, where they replace files.
        if (round % 2 == 0) fs::remove_all(tree.node_modules / ".bin");
        pid_t runs[2];
        std::string out[2], err[2];
        for (int run = 0; run < 2; ++run) {
            // Each run writes to files of its own. With files in place of pipes nobody has to read
            // while the runs go on, so neither can block on a full pipe.
            out[run] = tree.directory / ("out" + std::to_string(run));
            err[run] = tree.directory / ("err" + std::to_string(run));
            std::string node_modules = tree.node_modules.string(), shim = shims[run].string();
            // The argument list must end with a null pointer and holds pointers into the two
            // strings above, which therefore have to live until the spawn has returned. The casts
            // are needed because the call takes char* and the literals are const.
            std::vector<char*> argv = {const_cast<char*>(PELX_BINARY),
                                       const_cast<char*>("link"),
                                       node_modules.data(),
                                       const_cast<char*>("--shim"),
                                       shim.data(),
                                       nullptr};
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            // Descriptor 1 is standard output and 2 is standard error in the child; the files are
            // opened there and the test's own descriptors stay as they are.
            posix_spawn_file_actions_addopen(&files, 1, out[run].c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_addopen(&files, 2, err[run].c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Returns as soon as the process is started, and reports an error as its return value,
            // so 0 means success. The waiting is left to the loop below, so that both runs are
            // under way at once.
            ASSERT_EQ(posix_spawn(&runs[run], PELX_BINARY, &files, nullptr, argv.data(), environ),
                      0);
            posix_spawn_file_actions_destroy(&files);
        }
        for (int run = 0; run < 2; ++run) {
            int status = 0;
            waitpid(runs[run], &status, 0);
            // Checks first that the process ended by itself, as the exit status has no meaning for
            // one killed by a signal.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "run " << run << ": " << status << "\n"
                << file_bytes(err[run]);
            // A run that meets the other's files must not even mention it: no failure and no
            // warning.
            EXPECT_EQ(file_bytes(err[run]), "");
        }
        std::vector<std::string> names = tree.bin_names();
        // 150 commands with two files each make 300. A temporary file left by either run would
        // raise the number.
        EXPECT_EQ(names.size(), 2u * commands);
        for (const std::string& name : names) {
            std::string bytes = file_bytes(tree.bin(name).string());
            if (name.ends_with(".exe")) {
                // Either image is right, since it is open which run writes a name last; what
                // matters is that the file is one of them from beginning to end.
                EXPECT_TRUE(bytes == images[0] || bytes == images[1]) << name << ": " << bytes;
                // Cutting off the four characters of ".exe" gives the command, which must be one
                // of those that have metadata.
                EXPECT_EQ(metadata.count(name.substr(0, name.size() - 4) + ".pelx"), 1u) << name;
            } else {
                ASSERT_EQ(metadata.count(name), 1u) << name;
                // The partner is checked from both sides: the metadata must be that of the first
                // link, and the .exe of the same name must exist.
                EXPECT_EQ(bytes, metadata[name]) << name;
                EXPECT_TRUE(fs::exists(tree.bin(name.substr(0, name.size() - 5) + ".exe"))) << name;
            }
        }
    }
}

// The command's target stays the same and just the image given to --shim changes, so both commands
// count as changed through their .exe alone.
TEST(PelxLink, ANewImageReplacesEveryShimWithLinksToOneNewFile) {
    Tree tree;
    for (const char* package : {"a", "b"}) {
        tree.add(std::string(package) + "/package.json",
                 std::string(R"({"name":")") + package + R"(","bin":"x.js"})");
        tree.add(std::string(package) + "/x.js", env_node);
    }
    ASSERT_EQ(tree.link().status, 0);
    // Written to the same path as before, so link has to compare the content and cannot go by the
    // name of the image.
    put_file(tree.shim.string(), "MZ a newer shim");
    PelxResult result = tree.link();
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("linked 0, changed 2, unchanged 0"), std::string::npos);
    EXPECT_EQ(file_bytes(tree.bin("a.exe").string()), "MZ a newer shim");
    // The two shims shared one file before and must share one again, so the new image is stored
    // once and linked to for the second name.
    EXPECT_TRUE(fs::equivalent(tree.bin("a.exe"), tree.bin("b.exe")));

    // With --copy each shim is a file of its own.
    fs::remove_all(tree.node_modules / ".bin");
    EXPECT_EQ(tree.link({"--copy"}).status, 0);
    // A link count of 1 means that no other name leads to this file, unlike in the default mode
    // above.
    EXPECT_EQ(fs::hard_link_count(tree.bin("a.exe")), 1u);
    EXPECT_EQ(file_bytes(tree.bin("b.exe").string()), "MZ a newer shim");
    // No temporary file is left.
    EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{"a.exe", "a.pelx", "b.exe", "b.pelx"}));
}

// The tree ends up with one truly stale pair among files that look similar. The test then runs
// without --prune, with a dry run and with --prune, and compares all the files below node_modules
// after each.
TEST(PelxLink, PruneRemovesExactlyTheStalePair) {
    Tree tree;
    // One command spelled with capitals, for the file gone-case.pelx that is added below.
    tree.add("a/package.json", R"({"name":"a","bin":{"keep":"x.js","Gone-Case":"x.js"}})");
    tree.add("a/x.js", env_node);
    tree.add("b/package.json", R"({"name":"b","bin":{"old":"x.js"}})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    // Not from a linker: a .pelx the shim refuses, and another manager's files.
    tree.add(".bin/foreign.pelx", "not bin metadata");
    // Completes a pair by name alone: its .pelx is not accepted as bin metadata, so no linker
    // wrote it and --prune must leave both files.
    tree.add(".bin/foreign.exe", "MZ");
    // Shares its name with the stale command but belongs to another package manager, so it stays
    // when old.exe and old.pelx go.
    tree.add(".bin/old.cmd", "@echo\n");
    // Valid metadata under a lower-case name. The package still gives Gone-Case, and the two are
    // one name on Windows, so this file is not stale.
    tree.add(".bin/gone-case.pelx", file_bytes(tree.bin("keep.pelx").string()));

    std::map<std::string, std::string> before = files_below(tree.node_modules);
    EXPECT_EQ(tree.link().status, 0);
    EXPECT_EQ(files_below(tree.node_modules), before);  // nothing without --prune
    PelxResult dry = tree.link({"--prune", "--dry-run"});
    // The dry run uses other words, "would prune", and the comparison after it shows that the pair
    // is still there.
    EXPECT_NE(dry.out.find("would prune old: no package gives it\n"), std::string::npos);
    EXPECT_EQ(files_below(tree.node_modules), before);

    PelxResult pruned = tree.link({"--prune"});
    EXPECT_EQ(pruned.status, 0);
    EXPECT_NE(pruned.out.find("pruned old: no package gives it\n"), std::string::npos);
    EXPECT_NE(pruned.out.find("pruned 1,"), std::string::npos);
    // Takes exactly the stale pair out of the earlier snapshot; what is left has to match the tree
    // after the prune, byte for byte.
    before.erase(".bin/old.exe");
    before.erase(".bin/old.pelx");
    EXPECT_EQ(files_below(tree.node_modules), before);

    // While a package cannot be read, its commands are unknown: nothing goes.
    tree.add("c/package.json", R"({"name":"c","bin":{"c":"x.js"}})");
    tree.add("c/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    // The package is still there but no longer readable, so link cannot know which commands it
    // gives. Its shim would look stale to a run that treated it as a package without commands.
    tree.add("c/package.json", "{broken");
    // The unreadable package is reported and does not fail the run; the two files of c must both
    // survive it.
    EXPECT_EQ(tree.link({"--prune"}).status, 0);
    EXPECT_TRUE(fs::exists(tree.bin("c.exe")));
    EXPECT_TRUE(fs::exists(tree.bin("c.pelx")));
}

// The names differ in what follows ".pelx-old-". Digits alone mark an image put aside, and that
// file goes; a further ending, a letter or nothing at all does not, and those three stay.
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
    // In sorted order, where the dot comes before the letter a and so puts the leftover names
    // ahead of the shim.
    EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{".pelx-old-", ".pelx-old-1.exe",
                                                          ".pelx-old-x", "a.exe", "a.pelx"}));
}

// Has one command that would link and one that is refused, so both streams of the report are
// covered.
TEST(PelxLink, DryRunWritesNothingAndSaysWhatItWouldDo) {
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":{"a":"x.js","con":"x.js"}})");
    tree.add("a/x.js", env_node);
    std::map<std::string, std::string> before = files_below(tree.node_modules);
    PelxResult result = tree.link({"--dry-run"});
    EXPECT_EQ(result.status, 0);
    // The count uses the words of a real run, with a note in front that nothing was written:
    // "linked 1" means one command that would be linked.
    EXPECT_EQ(result.out.substr(0, result.out.rfind(" in ")),
              "would link a (package a): node a\\x.js\n"
              "dry run, nothing written: linked 1, changed 0, unchanged 0, refused 1, skipped 0, "
              "conflicts 0, pruned 0, failed 0,");
    // The refusal reads as in a real run, as it does not depend on whether files are written.
    EXPECT_EQ(result.err,
              "pelx link: refused command 'con' of package 'a': CON is a reserved device name on "
              "Windows\n");
    EXPECT_EQ(files_below(tree.node_modules), before);
    // Files alone are in the snapshots, so an empty .bin would not show in them; this check is for
    // the directory itself.
    EXPECT_FALSE(fs::exists(tree.node_modules / ".bin"));
}

// Three levels of nested node_modules with a cycle and a package reached by two links. Which
// directories are visited, and under which name, is read from the records.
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
    // store has no package.json itself, so it gives no command; its package s is reached through
    // the links s1 and s-again, which both lead to this one directory.
    tree.add("store/s/package.json", R"({"name":"s","bin":"s.js"})");
    tree.add("store/s/s.js", env_node);
    tree.add("store/s/node_modules/t/package.json", R"({"name":"t","bin":"t.js"})");
    tree.add("store/s/node_modules/t/t.js", env_node);
    // Resolved from a/node_modules, so two steps up lead to the top node_modules and from there to
    // store/s.
    fs::create_directory_symlink("../../store/s", tree.node_modules / "a/node_modules/s-again");
    fs::create_directory_symlink("store/s", tree.node_modules / "s1");

    PelxResult flat = tree.link();
    EXPECT_EQ(flat.status, 0) << flat.err;
    // Without --recursive the nested directories are not touched, though package a is linked.
    EXPECT_FALSE(fs::exists(tree.node_modules / "a/node_modules/.bin"));

    nlohmann::json document = tree.link_json({"--recursive"});
    EXPECT_EQ(document["exit_status"], 0) << document.dump(1);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const nlohmann::json& record : document["commands"]) {
        // The pair of the directory linked and the package in it. The package is named from the
        // top node_modules, so nested packages of the same name stay distinct.
        seen.emplace_back(record["node_modules"], record["package"]);
    }
    // The link up leads back to package a and still gives a's command in the innermost .bin, but
    // a's own node_modules is not entered again. Likewise s1 and s-again both give a command,
    // while the nested package t appears once, below s-again, the path that is reached first.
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
    // The target begins at the nested node_modules and not at the top one, because a shim finds
    // its target from the folder above its own .bin.
    EXPECT_EQ(decoded_file(tree.node_modules / "a/node_modules/b/node_modules/.bin/c.pelx").target,
              u"c\\z.js\"");
    // Uses the directory named in each record, so the shims of all the nested .bin directories are
    // checked, not just those at the top.
    expect_files_say(document, tree.node_modules);
}

// Scripts of the forms npm and pnpm write beside a command, for PowerShell:
// each runs the command's target as "$basedir/" and its path from .bin.
std::string npm_style_ps1(const std::string& target) {
    // The target occurs twice, once for a node beside the script and once for the node found on
    // the path, with forward slashes after $basedir. The argument is relative to .bin, as in
    // "../a/x.js".
    return "#!/usr/bin/env pwsh\n"
           "$basedir=Split-Path $MyInvocation.MyCommand.Definition -Parent\n"
           "$exe=\"\"\n"
           "if ($PSVersionTable.PSVersion -lt \"6.0\" -or $IsWindows) { $exe=\".exe\" }\n"
           "if (Test-Path \"$basedir/node$exe\") {\n"
           "  & \"$basedir/node$exe\"  \"$basedir/" +
           target +
           "\" $args\n"
           "} else {\n"
           "  & \"node$exe\"  \"$basedir/" +
           target +
           "\" $args\n"
           "}\n"
           "exit $LASTEXITCODE\n";
}

std::string pnpm_style_ps1(const std::string& target) {
    // Joins $basedir and the target with a backslash and names it once, so that a reader of such
    // scripts has to accept both separators.
    return "#!/usr/bin/env pwsh\n"
           "$basedir=Split-Path $MyInvocation.MyCommand.Definition -Parent\n"
           "$pathsep=\":\"\n"
           "$env_node_path=$env:NODE_PATH\n"
           "$new_node_path=\"C:\\proj\\node_modules\\.pnpm\\node_modules\"\n"
           "if ($PSVersionTable.PSVersion -lt \"6.0\" -or $IsWindows) { $pathsep=\";\" }\n"
           "$env:NODE_PATH=\"$new_node_path$pathsep$env_node_path\"\n"
           "& \"node$exe\"  \"$basedir\\" +
           target +
           "\" $args\n"
           "$env:NODE_PATH=$env_node_path\n"
           "exit $LASTEXITCODE\n";
}

// PowerShell runs NAME.ps1 before NAME.exe: where NAME.exe is right, the
// NAME.ps1 that runs the same target goes, and no other file does; where it
// is not (a foreign one left as it is, one that cannot be written) it stays.
// A script is read up to 64 KiB: one of exactly that size is judged by what
// it holds, a longer one stays.
TEST(PelxLink, APackageManagersPs1OfTheSameTargetGoesOnceTheExeIsRight) {
    // The script for the usual package of this test; cases that need another target build their
    // own.
    const std::string npm_ps1 = npm_style_ps1("../a/x.js");
    const size_t script_limit = 64 << 10;
    // Filled up with '#', which adds a comment in PowerShell, to 65536 bytes. The padding leaves
    // the calls in the script as they are, so the size alone is tested.
    const std::string npm_ps1_at_limit = npm_ps1 + std::string(script_limit - npm_ps1.size(), '#');
    // The later members have defaults, so the short cases leave them out. Cases that set the last
    // one, the bin path, have to spell out the ones before it.
    struct Case {
        const char* name;
        std::string script_name;  // in .bin; "" for none
        std::string script;
        std::vector<std::string> options;
        bool linked_before = false;  // the script appears after a first link
        bool removed;
        // Empty where the case does not check the report. The search below then succeeds at once,
        // as an empty text is found in any string.
        const char* out_line;  // a line of the report, or ""
        // The single "/" is a mark for this table and not a path. The conflict and the failed
        // write need something in the way before link runs, and this says what.
        std::string exe = "";  // a.exe before the run: its bytes, "/" a directory, "" none
        int status = 0;
        const char* problem = "";  // the start of standard error, "" for none
        // The capital letters in "Bin/Cli.js" let two cases show that the script's path is
        // compared with the target without regard to case.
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
    // Lays the state out in a fixed order: the package, if asked for a first link, then whatever
    // is in the place of a.exe, then the package manager's three files. The snapshot is taken
    // after all of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        tree.add("a/package.json", R"({"name":"a","bin":")" + c.bin + R"("})");
        tree.add("a/" + c.bin, env_node);
        // Here the shim is right before the script appears, as after a reinstall. The run has
        // nothing to write for a and must remove the script all the same.
        if (c.linked_before) {
            ASSERT_EQ(tree.link().status, 0);
        }
        if (c.exe == "/") {
            // Makes a.exe a directory that is not empty, so the name can be neither written as a
            // file nor simply removed. The command then fails with status 2 and its script has to
            // stay.
            tree.add(".bin/a.exe/kept", "kept");
        } else if (!c.exe.empty()) {
            tree.add(".bin/a.exe", c.exe);
        }
        // The package manager's own files for the command.
        tree.add(".bin/a", "#!/bin/sh\nexec node \"$basedir/../a/x.js\" \"$@\"\n");
        // Neither this nor the script without an ending stands before a.exe for PowerShell, and
        // both must keep their bytes.
        tree.add(".bin/a.cmd", "@\"%~dp0\\..\\a\\x.js\" %*\n");
        tree.add(".bin/" + c.script_name, c.script);
        std::map<std::string, std::string> before = files_below(tree.node_modules / ".bin");

        PelxResult result = tree.link(c.options);
        EXPECT_EQ(result.status, c.status) << result.err;
        // A case without a problem demands an empty standard error, so an unexpected warning fails
        // it.
        if (*c.problem) {
            EXPECT_EQ(result.err.rfind(c.problem, 0), 0u) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
        EXPECT_NE(result.out.find(c.out_line), std::string::npos) << result.out;
        std::map<std::string, std::string> after = files_below(tree.node_modules / ".bin");
        // Tests the name the case gave its script, which for b.ps1 belongs to a command that this
        // package does not give.
        EXPECT_EQ(after.count(c.script_name), c.removed ? 0u : 1u);
        for (const char* kept : {"a", "a.cmd"}) EXPECT_EQ(after[kept], before[kept]) << kept;
        if (!c.removed) {
            // A script that stays must be untouched and not just present.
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
        // One check for both runs: the script still exists if, and only if, the run was dry.
        EXPECT_EQ(fs::exists(tree.bin("a.ps1")), dry_run);
    }
}

// A command left unlinked, or pruned, keeps every script of the package
// manager: only a command whose NAME.exe is right loses its NAME.ps1.
TEST(PelxLink, APs1StaysWhereNoRightExeTakesItsPlace) {
    // Three commands that differ in their shims: gone is skipped since its target is missing,
    // later links, and b is pruned after its package is deleted.
    Tree tree;
    tree.add("a/package.json", R"({"name":"a","bin":{"gone":"missing.js","later":"x.js"}})");
    tree.add("a/x.js", env_node);
    tree.add("b/package.json", R"({"name":"b","bin":"x.js"})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    // Names exactly the target that the package gives for gone, so nothing in the script protects
    // it. It stays because no gone.exe was written that could take its place.
    tree.add(".bin/gone.ps1", npm_style_ps1("../a/missing.js"));
    // Would have been removed while b was linked; now b's shim goes, and the script of the package
    // manager is left in .bin.
    tree.add(".bin/b.ps1", npm_style_ps1("../b/x.js"));
    tree.add(".bin/b.cmd", "@\"%~dp0\\..\\b\\x.js\" %*\n");
    PelxResult result = tree.link({"--prune"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("pruned b: no package gives it\n"), std::string::npos) << result.out;
    // The exact list shows both sides: b.exe and b.pelx are gone, and the three foreign files and
    // the pair of later remain.
    EXPECT_EQ(tree.bin_names(),
              (std::vector<std::string>{"b.cmd", "b.ps1", "gone.ps1", "later.exe", "later.pelx"}));
}

// A hook that runs link after every install must not fail the install for
// what link can only report: a command not linked ends 0, and 1 only with
// --strict; a failed write ends 2 either way.
TEST(PelxLink, ACommandNotLinkedEndsZeroAndOneOnlyWithStrict) {
    // One row for each way in which a command can fail to be linked, with the status for a plain
    // run and for one with --strict. A failed write has 2 in both columns, so --strict changes the
    // answer for reported problems alone.
    struct Case {
        const char* name;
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
        // A fresh tree for each of the two modes, so the strict run meets the same state as the
        // plain one and not the files it left.
        for (bool strict : {false, true}) {
            Tree tree;
            // The scripts are written for both directories in every case. In cases without a
            // b/package.json, b is no package and adds no line.
            tree.add("a/x.js", env_node);
            tree.add("b/x.js", env_node);
            for (const auto& [path, bytes] : c.files) tree.add(path, bytes);
            std::vector<std::string> options;
            if (strict) options.push_back("--strict");
            PelxResult result = tree.link(options);
            EXPECT_EQ(result.status, strict ? c.strict_status : c.status) << result.err;
            // Passes for the case without a problem whatever the text is, as any text begins with
            // the empty one; the count of lines below then requires that there is none.
            EXPECT_EQ(result.err.rfind(c.problem, 0), 0u) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), *c.problem ? 1 : 0)
                << result.err;
            // The same options again with --json, on the tree the text run has left. What was
            // linked is now unchanged, which does not alter the status.
            options.push_back("--json");
            PelxResult json = tree.link(options);
            EXPECT_EQ(nlohmann::json::parse(json.out)["exit_status"], json.status);
            EXPECT_EQ(json.status, result.status);
            // Needs a real run, not a dry one, which holds for both modes here.
            expect_files_say(nlohmann::json::parse(json.out), tree.node_modules);
        }
    }
}

// Each failure is one line that names the command and its package (or the
// command being pruned, which no package gives) and the file.
TEST(PelxLink, ExitStatusTwoForAMissingDirectoryOrAFailedWrite) {
    // Leads one tree through a series of obstacles, each cleared before the next: no directory, a
    // file as .bin, a directory as a.exe, a directory as a shim to be pruned, and an image that is
    // no program.
    Tree tree;
    // Calls run_cli itself, because the helper of the tree would pass its own node_modules, which
    // exists.
    PelxResult missing =
        run_cli({"link", (tree.directory.path / "none").string(), "--shim", tree.shim.string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("is no directory"), std::string::npos);

    tree.add("a/package.json", R"({"name":"a","bin":"x.js"})");
    tree.add("a/x.js", env_node);
    // A regular file where a directory is needed: the command is sound, but its shim has no place
    // to go.
    tree.add(".bin", "a file where .bin should be");
    PelxResult blocked = tree.link();
    EXPECT_EQ(blocked.status, 2);
    // In the words of pelx.exe too, whose system says otherwise.
    EXPECT_EQ(blocked.err, "pelx link: command 'a' of package 'a': cannot make " +
                               (tree.node_modules / ".bin").string() +
                               ": it is a file, not a directory\n");

    fs::remove(tree.node_modules / ".bin");
    fs::create_directories(tree.bin("a.exe"));
    // The file inside keeps the directory from being empty, and its bytes are checked after the
    // run, to show that link did not clear the directory away to get the name.
    put_file(tree.bin("a.exe/kept").string(), "kept");
    PelxResult in_the_way = tree.link();
    EXPECT_EQ(in_the_way.status, 2);
    EXPECT_EQ(in_the_way.err, "pelx link: command 'a' of package 'a': cannot write " +
                                  tree.bin("a.exe").string() + ": it is a directory\n");
    EXPECT_EQ(file_bytes(tree.bin("a.exe/kept").string()), "kept");
    // The metadata is written before the .exe, so a.pelx is there although the shim could not be
    // placed.
    EXPECT_EQ(tree.bin_names(),
              (std::vector<std::string>{"a.exe", "a.pelx"}));  // no temporary file

    // A shim to prune that cannot be removed stays, with its bin metadata.
    fs::remove_all(tree.bin("a.exe"));
    tree.add("b/package.json", R"({"name":"b","bin":"x.js"})");
    tree.add("b/x.js", env_node);
    ASSERT_EQ(tree.link().status, 0);
    fs::remove_all(tree.node_modules / "b");
    // Puts a directory with a file in it in the place of b.exe, after b was linked and its package
    // deleted. Removing a file by that name must fail.
    fs::remove(tree.bin("b.exe"));
    tree.add(".bin/b.exe/kept", "kept");
    PelxResult unpruned = tree.link({"--prune"});
    EXPECT_EQ(unpruned.status, 2);
    EXPECT_EQ(unpruned.err, "pelx link: pruning command 'b': cannot remove " +
                                tree.bin("b.exe").string() + ": Is a directory\n");
    // The failure is counted as failed and not as pruned, so the closing line agrees with status
    // 2.
    EXPECT_NE(unpruned.out.find("pruned 0, failed 1,"), std::string::npos) << unpruned.out;
    EXPECT_EQ(file_bytes(tree.bin("b.exe/kept").string()), "kept");
    // The metadata stays usable: it goes after the .exe, so a pair whose .exe cannot be removed is
    // not left without its metadata.
    EXPECT_TRUE(decoded_file(tree.bin("b.pelx")).accepted);

    // The script begins with "#!" and not with "MZ", so it is turned down as an image before any
    // shim is written from it.
    PelxResult not_a_shim = run_cli(
        {"link", tree.node_modules.string(), "--shim", (tree.node_modules / "a/x.js").string()});
    EXPECT_EQ(not_a_shim.status, 2);
    EXPECT_NE(not_a_shim.err.find("is not a Windows program"), std::string::npos);
}

// A NAME.exe in .bin that pelx did not write (another client's own exe
// shim, a program laid there by hand) is left as it is and reported with
// its path; a shim image (one pelx carries, or one beside bin metadata the
// shim accepts) is replaced, and --replace-foreign replaces any file.
TEST(PelxLink, ANameExeThatIsNoShimIsLeftAsAConflict) {
    // Begins with "MZ" like a real program, so it cannot be told from a shim by its first bytes;
    // what lies beside it or the content as a whole has to decide.
    const std::string foreign = "MZ another program";
    struct Case {
        const char* name;
        // Gets the metadata that link would write, so a case can put the right file, a wrong one
        // or none beside the program.
        std::function<std::string(const std::string&)> pelx_beside;  // from the right one; "": none
        // Written as it is. The empty content is a case of its own and does not mean that there is
        // no a.exe.
        std::string exe;                                             // a.exe before the run
        std::vector<std::string> options;
        const char* outcome;
        // The case with valid metadata beside the program shows the rule at work: a.exe holds the
        // same foreign bytes as in the first case, but the accepted .pelx marks it as a shim, so
        // it is replaced.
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
        // A first link is made just to learn the right metadata; both files are removed again and
        // the case's own are put in their place.
        ASSERT_EQ(tree.link().status, 0);
        std::string right = file_bytes(tree.bin("a.pelx").string());
        fs::remove(tree.bin("a.pelx"));
        fs::remove(tree.bin("a.exe"));
        put_file(tree.bin("a.exe").string(), c.exe);
        std::string beside = c.pelx_beside(right);
        // An empty result stands for no file, so no case can ask for an empty a.pelx.
        if (!beside.empty()) put_file(tree.bin("a.pelx").string(), beside);

        PelxResult result = tree.link(c.options);
        const std::string path = tree.bin("a.exe").string();
        if (std::string(c.outcome) == "conflict") {
            EXPECT_EQ(result.status, 0);  // reported, as a hook must, without failing the run
            // The path is part of the message, so that the user can find the file that is in the
            // way.
            EXPECT_NE(result.err.find("pelx link: conflict: command 'a' of package 'a' is not "
                                      "linked: " +
                                      path + " is not a shim"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(file_bytes(path), c.exe);
            // In a conflict no metadata may be added either: a .pelx beside the foreign program
            // would make the next run take it for a shim.
            EXPECT_EQ(fs::exists(tree.bin("a.pelx")), !beside.empty());
            if (!beside.empty()) {
                EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), beside);
            }
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_NE(result.out.find("changed a (package a)"), std::string::npos) << result.out;
            // Replacing the program also puts the right metadata beside it, whatever was there
            // before.
            EXPECT_EQ(file_bytes(path), c.replaced ? fake_image : c.exe);
            EXPECT_EQ(file_bytes(tree.bin("a.pelx").string()), right);
        }
        // A look at the lasting state, without the case's own options. A conflict is still one,
        // and what was replaced, even by --replace-foreign, is now a plain shim that needs no
        // change.
        nlohmann::json document = tree.link_json({"--dry-run"});
        ASSERT_NE(outcome_of(document, "a"), nullptr);
        EXPECT_EQ((*outcome_of(document, "a"))["outcome"],
                  std::string(c.outcome) == "conflict" ? "conflict" : "unchanged");
    }
}

// Run with no directory and no --shim: link then works on node_modules in the directory it is
// started in and takes the image built into pelx.
TEST(PelxLink, WithoutShimTheImagePelxCarriesIsUsed) {
    TempDir directory;
    put(directory.path, "node_modules/a/package.json", R"({"name":"a","bin":"x.js"})");
    put(directory.path, "node_modules/a/x.js", env_node);
    PelxResult result = run_binary(directory, {"link"});
#ifdef PEL_SHIM_IMAGE
    EXPECT_EQ(result.status, 0) << result.err;
    // The shim must hold the same bytes as the image file of the build, so what is carried is
    // neither cut nor altered.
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
    // One directory for all the rows, which are steps and not separate cases: the counts of each
    // row depend on the image that the row before it left.
    TempDir directory;
    put(directory.path, "node_modules/a/package.json",
        R"({"name":"a","bin":{"x":"x.js","y":"x.js"}})");
    put(directory.path, "node_modules/a/x.js", env_node);
    const std::string x64 = file_bytes(PEL_SHIM_IMAGE), arm64 = file_bytes(PEL_SHIM_IMAGE_ARM64);
    // If the two images were equal, the checks below could not tell which one was placed.
    ASSERT_NE(x64, arm64);
    fs::path bin = directory.path / "node_modules" / ".bin";
    struct Row {
        // The second row repeats the first to show that the same machine changes nothing; the
        // third leaves --arch out and expects the x64 image.
        std::vector<std::string> words;
        const std::string* image;
        const char* counts;
    };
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
        // Taken after the first row and compared in the later ones: an .exe for another machine
        // reads the same metadata.
        if (metadata.empty()) metadata = file_bytes(bin / "x.pelx");
        EXPECT_EQ(file_bytes(bin / "x.pelx"), metadata);
    }
}
#endif

// Three wrong uses: a machine that is not known, a known one in capitals, and --arch together with
// --shim. The last is turned down because a given image is used as it is, so there is nothing left
// for --arch to choose.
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
        // Index 3 is the value after --arch in all three lists.
        EXPECT_EQ(result.status, 2) << words[3];
        EXPECT_NE(result.err.find("--arch"), std::string::npos) << result.err;
        // Bad usage has to be found before any file is written.
        EXPECT_FALSE(fs::exists(tree.bin("a.exe")));
    }
}

// A global install as npm leaves it: the package in PREFIX/node_modules, its
// command as PREFIX/NAME, NAME.cmd and NAME.ps1, no .bin. --global puts the
// shim beside them, with a target that begins with PREFIX's own folder name,
// however PREFIX is spelled or found.
TEST(PelxLink, GlobalLinksThePrefixsPackagesIntoThePrefixItself) {
    // The order matters: a dry run first, then four spellings of the same prefix, then the removal
    // of the package and a prune, all on one folder.
    TempDir directory;
    const fs::path prefix = directory.path / "npm";
    put(prefix, "node_modules/typescript/package.json",
        R"({"name":"typescript","bin":{"tsc":"bin/tsc"}})");
    put(prefix, "node_modules/typescript/bin/tsc", env_node);
    const std::vector<std::string> npm_files = {"tsc", "tsc.cmd"};
    // The content names its own file, so a later check finds both a change and a mix-up of the
    // two.
    for (const std::string& name : npm_files) put(prefix, name, "npm's own " + name);
    // npm's script for PowerShell names the target from the prefix itself.
    put(prefix, "tsc.ps1", npm_style_ps1("node_modules/typescript/bin/tsc"));
    const std::string shim = directory / "shim.exe";
    put_file(shim, fake_image);
    // Begins with npm, the name of the prefix itself. A shim looks for its target from the folder
    // above its own, and with the shim in the prefix that is the folder that holds the prefix.
    const std::string target = "npm\\node_modules\\typescript\\bin\\tsc";

    nlohmann::json dry = nlohmann::json::parse(
        run_binary(directory, {"link", "--global", "npm", "--shim", shim, "--dry-run", "--json"})
            .out);
    ASSERT_EQ(dry["commands"].size(), 1u);
    EXPECT_EQ(dry["commands"][0]["target"], target);
    EXPECT_EQ(dry["commands"][0]["outcome"], "linked");
    // The script in the prefix names its target as node_modules/typescript/..., with no step up,
    // and must still be recognised as running the same file.
    EXPECT_EQ(dry["commands"][0]["removed"], nlohmann::json::array({"tsc.ps1"}));
    EXPECT_FALSE(fs::exists(prefix / "tsc.exe"));
    EXPECT_TRUE(fs::exists(prefix / "tsc.ps1"));

    struct Spelling {
        const char* name;
        std::vector<std::string> words;
        // Set for the one run that needs it, so the spellings with a PREFIX of their own are
        // tested without it.
        const char* environment;  // npm_config_global_prefix, or nullptr
        const char* outcome;
    };
    const std::string absolute = prefix.string();
    // Just the first spelling writes the shim. The others expect "unchanged", which holds only if
    // they lead to the same folder and to the same stored target, so neither a relative path nor a
    // trailing separator may show in it.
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
        // The spelling's words go last. In one case --global is then the final word, and in
        // another --verbose follows it, which must be read as an option and not as the PREFIX.
        std::vector<std::string> words = {"link", "--shim", shim, "--json"};
        words.insert(words.end(), spelling.words.begin(), spelling.words.end());
        PelxResult result = run_binary(directory, words);
        // Follows the run at once, so that the variable does not reach the next spelling.
        unsetenv("npm_config_global_prefix");
        EXPECT_EQ(result.status, 0) << result.err;
        nlohmann::json document = nlohmann::json::parse(result.out);
        EXPECT_EQ((*outcome_of(document, "tsc"))["outcome"], spelling.outcome);
        Decoded shim_metadata = decoded_file(prefix / "tsc.pelx");
        ASSERT_TRUE(shim_metadata.accepted);
        // The target is the same for all the spellings, including the one that was given as an
        // absolute path.
        EXPECT_EQ(shim_metadata.target, utf16(target + "\""));
        EXPECT_EQ(shim_metadata.flags, flags_magic | node);
        EXPECT_EQ(file_bytes((prefix / "tsc.exe").string()), fake_image);
        // Where the shim looks: the folder above its own, then the target.
        std::string below = target;
        // Turns the Windows target into a path for the system the test runs on, so that the next
        // line can check that the shim would find a real file.
        std::replace(below.begin(), below.end(), '\\', '/');
        EXPECT_TRUE(fs::is_regular_file(prefix.parent_path() / below));
        for (const std::string& name : npm_files) {
            EXPECT_EQ(file_bytes((prefix / name).string()), "npm's own " + name);
        }
        // With --global the shims go into the prefix, so no .bin may appear in its node_modules.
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
    // The pair is gone, and node_modules is the one entry left in the prefix.
    EXPECT_EQ(left, std::vector<std::string>{"node_modules"});
}

// pnpm and yarn keep their global packages apart from their folder of
// global commands: DIR says where, and the targets go from the folder above
// the commands' down to them, through pnpm's links into its store too.
TEST(PelxLink, GlobalWithDirLinksPackagesKeptApartFromTheCommandsFolder) {
    // The packages here are not in PREFIX/node_modules, so DIR has to be given beside PREFIX. The
    // target then leads from the folder above PREFIX down to DIR.
    struct Layout {
        const char* name;
        std::string commands;      // the folder of global commands, PREFIX
        std::string node_modules;  // DIR
        // Where the package's files really are if DIR holds a link to them. The expected target
        // still goes through DIR, so the link is kept in the path and not resolved into the store.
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
        // With a store the files are written there and the link made afterwards; without one they
        // are written straight into DIR.
        fs::path files = layout.store.empty() ? package : directory.path / layout.store;
        put(files, "package.json", R"({"name":"typescript","bin":{"tsc":"bin/tsc"}})");
        put(files, "bin/tsc", env_node);
        if (!layout.store.empty()) {
            fs::create_directories(package.parent_path());
            // The link has an absolute target, so it does not matter how deep below the directory
            // it lies.
            fs::create_directory_symlink(files, package);
        }
        // Has to exist before the run: a folder of global commands that is not there is an error
        // and is not created.
        fs::create_directories(directory.path / layout.commands);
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
        // For pnpm the folder above is the test's directory and the target begins with pnpm; for
        // Yarn/bin it is Yarn, so the target begins with Data. Both must lead to the real file.
        EXPECT_TRUE(fs::is_regular_file(commands.parent_path() / below));
        EXPECT_EQ(file_bytes((commands / "tsc.exe").string()), fake_image);
        EXPECT_FALSE(fs::exists(directory.path / layout.node_modules / ".bin"));
        // For pnpm the script was there and must have been removed, since it runs the same target;
        // the yarn layout has no such script to begin with.
        EXPECT_FALSE(fs::exists(commands / "tsc.ps1"));
    }
}

// All the rows end with status 2, an empty standard output and no shim, and differ in the message,
// which has to say what is wrong with the prefix that was given or found.
TEST(PelxLink, GlobalWithoutAPrefixToUseIsBadUsage) {
    TempDir directory;
    put(directory.path, "npm/node_modules/a/package.json", R"({"name":"a","bin":"x.js"})");
    put(directory.path, "npm/node_modules/a/x.js", env_node);
    // A folder that exists, for the row whose packages lie elsewhere: the folder above npm/bin is
    // npm, and other/node_modules is not below it, so no target could be written for a shim there.
    fs::create_directories(directory / "npm/bin");
    struct Row {
        const char* name;
        std::vector<std::string> words;
        const char* environment;  // npm_config_global_prefix, or nullptr
        // Complete lines where the wording tells the sources apart: a PREFIX from the command line
        // is named differently from one found in npm_config_global_prefix.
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
    const std::string shim = directory / "shim.exe";
    put_file(shim, fake_image);
    // The tests may themselves be run by npm, which sets this variable; then the row without a
    // PREFIX would find one.
    unsetenv("npm_config_global_prefix");
    for (const Row& row : rows) {
        if (row.environment) setenv("npm_config_global_prefix", row.environment, 1);
        std::vector<std::string> words = row.words;
        // The image is given in all the rows and is a valid one, so that a missing image cannot be
        // the cause of status 2.
        words.insert(words.end(), {"--shim", shim});
        PelxResult result = run_binary(directory, words);
        unsetenv("npm_config_global_prefix");
        EXPECT_EQ(result.status, 2) << row.name;
        EXPECT_NE(result.err.find(row.message), std::string::npos)
            << row.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << row.name;
        // The prefix npm holds a package that could be linked, so a run that went on after the
        // error would leave its shim here.
        EXPECT_FALSE(fs::exists(directory / "npm/a.exe")) << row.name;
    }
}
