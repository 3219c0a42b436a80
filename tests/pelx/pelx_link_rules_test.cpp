// pelx link on node_modules trees written by the tests: what each package
// gives becomes a shim and bin metadata that the shim's own decoder reads
// back, or a refusal with its reason, and its names reach every line of
// the report escaped.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "pelx_link_fixture.h"

namespace {

// What a row expects of one command: for a linked one the bin metadata as
// the shim decodes it; otherwise the outcome and a part of the reason.
struct Expect {
    // Name the test looks up in the document's records, so it is the name after link has settled
    // it: the key "@other/two" is expected as "two". It is empty both for an empty bin key and for
    // a package that has no name to give its command.
    std::string command;
    std::string outcome;
    // Read in two ways. For a linked command it is the whole target, with backslashes and without
    // its closing quote: the row holds tool\cli.js and the test compares tool\cli.js followed by a
    // quote. For any other outcome it is a part to be found somewhere in the reason.
    std::string target_or_reason;
    // Left out, it is compared as an empty text, which is what a target started directly, such as
    // t.exe or t.cmd, must have stored. When given it has to match in full, options included, as
    // "node --flag --other " does.
    std::optional<std::string> interpreter =
        std::nullopt;    // the stored text, trailing space included
    // The test ORs this with flags_magic before it compares, so 0 means that the metadata must
    // hold the magic and no interpreter bit.
    unsigned flags = 0;  // below the magic
};

// One package, written into a tree of its own. The expect list has to be complete: the test
// compares its length with the number of records in the document, so a command that is missing
// from the row fails it.
struct Row {
    const char* name;
    // May hold a slash, as "@scope/tool" does. It is also the value expected in the record's
    // "package", which therefore is the directory and not the name in package.json: the row
    // without a name still expects "anonymous".
    std::string package;  // its directory in node_modules
    std::string package_json;
    // Directories come into being through the paths: "sub/x" is there to make sub a directory, so
    // that a bin naming sub finds something that is not a file.
    std::vector<std::pair<std::string, std::string>> files;  // below the package directory
    // The order is free, since the test finds records by command: the row of #! forms lists
    // bom-pel before bom-sh although its package.json has them the other way round.
    std::vector<Expect> expect;
};

// A literal such as "a\x01" "b" is split because b is a hex digit and would be read as part of the
// escape. In the row of escaping paths, ".." is followed step by step: bin/../../other/x.js goes
// into bin, back to the package and then out of it, so it is refused, while bin/../a.js ends at
// a.js in the package and links. bin/.. ends at the package directory itself, which is no target.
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

// A row goes through four checks: the records of a --json run, the shim files of its linked
// commands, a comparison of the whole tree with its state before the run, and the exit status of a
// second run with --strict.
TEST(PelxLink, EachFixturePackageLinksAsItsRuleSays) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        tree.add(row.package + "/package.json", row.package_json);
        for (const auto& [path, bytes] : row.files) tree.add(row.package + "/" + path, bytes);
        // Taken after the package is written and before link runs, so that a later difference can
        // come from link alone.
        std::map<std::string, std::string> before = files_below(tree.node_modules);

        nlohmann::json document = tree.link_json();
        std::set<std::string> linked;
        // Stays true if the row expects no refusal and no skip; it then decides the status
        // expected from the --strict run.
        bool all_linked = true;
        for (const Expect& expect : row.expect) {
            SCOPED_TRACE("command '" + expect.command + "'");
            const nlohmann::json* record = outcome_of(document, expect.command);
            // Stops the test before a null record is dereferenced, and prints the whole document,
            // since a command missing under one name may be there under another.
            ASSERT_NE(record, nullptr) << document.dump(1);
            EXPECT_EQ((*record)["outcome"], expect.outcome) << record->dump();
            EXPECT_EQ((*record)["package"], row.package);
            if (expect.outcome != "linked") {
                all_linked = false;
                // A search for a part, so a row can name the telling words, such as "path
                // separator", without the sentence around them.
                EXPECT_NE((*record)["reason"].get<std::string>().find(expect.target_or_reason),
                          std::string::npos)
                    << (*record)["reason"];
                continue;
            }
            // Remembered so that the two files of this command can be taken out of the later
            // snapshot.
            linked.insert(expect.command);
            EXPECT_EQ(file_bytes(tree.bin(expect.command + ".exe").string()), fake_image);
            Decoded metadata = decoded_file(tree.bin(expect.command + ".pelx"));
            // An assertion and not an expectation, because the target, flags and interpreter
            // compared below mean something only if the decoder took the file.
            ASSERT_TRUE(metadata.accepted);
            // The decoded target carries its closing quote, so the quote is appended to the row's
            // text before the comparison.
            EXPECT_EQ(metadata.target, utf16(expect.target_or_reason + "\""));
            EXPECT_EQ(metadata.flags, flags_magic | expect.flags);
            EXPECT_EQ(metadata.interpreter, utf16(expect.interpreter.value_or("")));
        }
        // Finds commands that no row entry asks for. In the row for directories.bin, a record for
        // gamma.js from the subdirectory would make three where two are expected.
        EXPECT_EQ(document["commands"].size(), row.expect.size()) << document.dump(1);
        // Holds for the rows with refused and skipped commands too: without --strict they are
        // reported and do not change the status.
        EXPECT_EQ(document["exit_status"], 0);

        // Nothing but the shims of the linked commands was written.
        std::map<std::string, std::string> after = files_below(tree.node_modules);
        // The erase does two jobs: its result of 1 shows that the file was there, and taking it
        // out leaves a map that must equal the earlier one, names and bytes alike.
        for (const std::string& command : linked) {
            EXPECT_EQ(after.erase(".bin/" + command + ".exe"), 1u) << command;
            EXPECT_EQ(after.erase(".bin/" + command + ".pelx"), 1u) << command;
        }
        EXPECT_EQ(after, before);
        // By this second run the linked commands are already in place, so a status of 1 can come
        // only from the commands that the row expects refused or skipped.
        EXPECT_EQ(tree.link_json({"--strict"})["exit_status"], all_linked ? 0 : 1);
    }
}

// link's document is written by the rule of every pelx document: ASCII,
// every character outside printable ASCII escaped, and the bytes of a file
// name that are not UTF-8 as U+FFFD.
TEST(PelxLink, TheJsonDocumentIsAsciiWithBytesThatAreNotUtf8AsReplacementCharacters) {
    // Two names from directories.bin that need different treatment: the byte 0xFF is no UTF-8 and
    // must come out as U+FFFD, while U+00FC is proper UTF-8 and must survive as an escape that
    // parses back to itself.
    Tree tree;
    tree.add("p/package.json", R"({"name":"p","directories":{"bin":"tools"}})");
    tree.add("p/tools/\xff.js", env_node);
    tree.add("p/tools/\u00fc.js", env_node);
    PelxResult result = tree.link({"--json"});
    // Works whether char is signed or not. A byte of 0x80 or more is negative where char is signed
    // and fails the first comparison, and is above 0x7E where it is unsigned and fails the second.
    EXPECT_TRUE(std::all_of(result.out.begin(), result.out.end(), [](char c) {
        return (c >= 0x20 && c < 0x7F) || c == '\n';
    })) << result.out;
    // Looks at the raw text, since parsing turns the escape back into the character and would hide
    // a document that held it unescaped.
    EXPECT_NE(result.out.find("\"command\":\"\\u00fc.js\""), std::string::npos) << result.out;
    nlohmann::json document = nlohmann::json::parse(result.out);
    std::set<std::string> commands;
    for (const nlohmann::json& record : document["commands"]) commands.insert(record["command"]);
    // Compared as a set, so the order of the two records does not matter here.
    EXPECT_EQ(commands, (std::set<std::string>{"\u00fc.js", "\uFFFD.js"}));
}

// What a package names reaches every line of the report escaped, on
// standard error and standard output alike: a command name (the bin key), a
// package (its directory) and a target (the bin path). Each row's text goes
// where it can: a JSON key or value holds anything but bytes that are no
// UTF-8, a Linux directory name anything but NUL and '/'.
TEST(PelxLink, WhatAPackageNamesReachesEveryLineEscaped) {
    // Hides the file's own Row inside this test. Its raw text is tried in up to three places: as a
    // bin key of package cmd, as part of the directory name of a package p..., and inside the bin
    // path of package tgt. The expected reports therefore hold up to three lines, in the order
    // cmd, p..., tgt.
    struct Row {
        const char* name;
        // Built with an explicit length in the NUL row, because a plain literal would end at the
        // NUL and leave "a".
        std::string raw;
        std::string err;  // every line of standard error
        // Empty where the text stops all the commands from linking. In the DEL row the key and the
        // bin path are refused but the directory name is accepted, so one linked line is left; for
        // U+009B all three places link.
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
        // The conversion is used as a test for valid UTF-8 and its result thrown away. In this
        // table the row with the byte 0xFF is the one that fails it.
        bool in_json = utf16_of_utf8(row.raw, &ignored);
        bool in_a_file_name = row.raw.find('\0') == std::string::npos;
        // Text that is not UTF-8 must not get here: dump() throws on such a string with the
        // library's default error handling.
        if (in_json) {
            tree.add("cmd/package.json", nlohmann::json{{"bin", {{row.raw, "x.js"}}}}.dump());
            tree.add("cmd/x.js", env_node);
            tree.add("tgt/package.json",
                     nlohmann::json{{"bin", {{"t", "bin/" + row.raw + ".js"}}}}.dump());
            // The target is really written, so a refusal comes from its name and not from a
            // missing file. In the backslash row the file has one name that holds a backslash, yet
            // the row expects the target not to exist, since a backslash in a bin path separates
            // directories.
            if (in_a_file_name) tree.add("tgt/bin/" + row.raw + ".js", env_node);
        }
        // Left out for the NUL row alone, as a path given to the system ends at its first NUL.
        if (in_a_file_name) {
            tree.add("p" + row.raw + "/package.json", R"({"bin":{"ok":"x.js"}})");
            tree.add("p" + row.raw + "/x.js", env_node);
        }
        PelxResult result = tree.link();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, row.err);
        // The closing count begins with "linked " as well, so the last occurrence marks its start
        // and the cut leaves the lines for the commands. With no command linked, that is the empty
        // string.
        EXPECT_EQ(result.out.substr(0, result.out.rfind("linked ")), row.out);

        // The document carries each name as it is, as JSON escapes it.
        nlohmann::json document = tree.link_json();
        expect_files_say(document, tree.node_modules);
        if (in_json) {
            // Looks the command up by its raw text: what the document escapes must parse back to
            // exactly the name the package gave.
            ASSERT_NE(outcome_of(document, row.raw), nullptr) << document.dump();
            EXPECT_EQ((*outcome_of(document, row.raw))["package"], "cmd");
        }
    }
}

// The other lines of the report escape what they name the same way: a
// warning, a conflict and a pruned shim.
TEST(PelxLink, AWarningAConflictAndAPrunedShimShowTheirNamesEscaped) {
    // Packages a and b give the same name, which makes the conflict, and a's script carries an
    // assignment, which makes the warning. Package c is there to be deleted later, so that its
    // shim becomes stale.
    Tree tree;
    tree.add("a/package.json", R"({"bin":{"w\u202e":"w.js"}})");
    // An ordinary literal, so the compiler writes the character itself into the script. In the raw
    // strings around it the same letters stay a JSON escape, which the JSON parser resolves.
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

    // From here on no package gives the command, while its two files are still in .bin.
    fs::remove_all(tree.node_modules / "c");
    PelxResult pruned = tree.link({"--prune"});
    EXPECT_EQ(pruned.status, 0);
    // The command of package a is still right at this point, and the exact comparison shows that a
    // plain run prints no line for it.
    EXPECT_EQ(pruned.out.substr(0, pruned.out.rfind("linked ")),
              "pruned gone\\u{2066}: no package gives it\n");
    EXPECT_FALSE(fs::exists(tree.bin("gone\u2066.exe")));
    EXPECT_FALSE(fs::exists(tree.bin("gone\u2066.pelx")));
}

// Two assignments give two warnings, in the order of the #! line, and the command still counts as
// linked: the status stays 0. The whole of standard error is compared, so nothing else may be
// reported.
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

// All the link targets outside p exist, so a refusal must come from where they lead. A relative
// link is resolved from the directory that holds it: p/out.js leads to ../other/secret.js, which
// is other/secret.js in node_modules and no longer below p.
TEST(PelxLink, TargetsLeavingThePackageThroughALinkAreRefused) {
    Tree tree;
    tree.add("other/secret.js", env_node);
    tree.add("p/package.json",
             R"({"name":"p","bin":{"file-link":"out.js","dir-link":"outdir/secret.js",
                 "absolute-link":"abs.js","inner-link":"in.js","loop":"loop.js"}})");
    tree.add("p/real.js", env_node);
    fs::create_symlink("../other/secret.js", tree.node_modules / "p/out.js");
    // Here the file's own name is ordinary and the link is a directory on the way to it, so
    // looking at the last part of the path alone would miss it.
    fs::create_directory_symlink("../other", tree.node_modules / "p/outdir");
    fs::create_symlink(tree.node_modules / "other/secret.js", tree.node_modules / "p/abs.js");
    fs::create_symlink("real.js", tree.node_modules / "p/in.js");
    // Points at itself, so following it comes to no file. The expected outcome is skipped, as for
    // a missing target, and not refused.
    fs::create_symlink("loop.js", tree.node_modules / "p/loop.js");
    nlohmann::json document = tree.link_json();
    for (const char* command : {"file-link", "dir-link", "absolute-link"}) {
        SCOPED_TRACE(command);
        ASSERT_NE(outcome_of(document, command), nullptr);
        EXPECT_EQ((*outcome_of(document, command))["outcome"], "refused");
        EXPECT_NE((*outcome_of(document, command))["reason"].get<std::string>().find(
                      "leads outside the package through a link"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(tree.bin(std::string(command) + ".pelx")));
    }
    // Leads to p/real.js, inside the same package: being a link is no reason for a refusal.
    EXPECT_EQ((*outcome_of(document, "inner-link"))["outcome"], "linked");
    EXPECT_EQ((*outcome_of(document, "loop"))["outcome"], "skipped");
    EXPECT_EQ(document["exit_status"], 0);
}

// Each case puts one bad package beside a good one and expects one line for the bad package, the
// shim of the good one and status 0.
TEST(PelxLink, AMalformedOrHostilePackageJsonSkipsThatPackageOnly) {
    struct Case {
        const char* name;
        // The deeply nested case is well-formed JSON, 100000 arrays inside one another, so it has
        // to be read to its end and turned down for holding no object.
        std::string package_json;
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
        // The file that the bin values name exists, so that a missing target cannot be the reason
        // for the skip.
        tree.add("p/x.js", env_node);
        // Makes ../q a directory that exists, so its case is turned down for leaving the package.
        // The directory has no package.json, and the single line expected below shows that it is
        // passed over without a word.
        tree.add("q/y.js", env_node);
        PelxResult result = tree.link();
        EXPECT_EQ(result.status, 0);
        // A search backwards from position 0 can match at the start alone, so this checks the
        // beginning of the line and not just that the words occur.
        EXPECT_EQ(result.err.rfind("pelx link: skipped package 'p': ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // A parser's message could run over several lines; the reason must stay within one.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(tree.bin_names(), (std::vector<std::string>{"good.exe", "good.pelx"}));
    }
}

// A package.json is read through a link, wherever it leads (a store of
// packages outside node_modules), and up to 16 MiB, its last byte included.
TEST(PelxLink, APackageJsonIsReadThroughALinkAndUpToItsSizeLimit) {
    // 16 << 20 is 16777216, the number that the message of the last case names.
    constexpr size_t limit = 16 << 20;
    const std::string json = R"({"name":"p","bin":"x.js"})";
    struct Case {
        const char* name;
        std::function<void(Tree&)> place;  // p's package.json
        std::string err;                   // empty: p is linked
    } cases[] = {
        {"a link out of node_modules",
         [&](Tree& tree) {
             put(tree.directory.path, "store/p.json", json);
             // The link is resolved from node_modules/p: two steps up lead to the test's own
             // directory, beside node_modules, and from there into store.
             fs::create_symlink("../../store/p.json", tree.node_modules / "p/package.json");
         },
         ""},
        {"exactly as large as the limit",
         [&](Tree& tree) {
             // Spaces after the object are valid JSON, so the size is all that differs. The text
             // has 25 bytes, so 16777191 spaces bring it to the limit exactly.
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
        // For the file that is too large, no metadata may be written, and the checks of a linked
        // command below do not apply.
        if (!c.err.empty()) {
            EXPECT_FALSE(fs::exists(tree.bin("p.pelx")));
            continue;
        }
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')),
                  "linked p (package p): node p\\x.js");
        EXPECT_EQ(decoded_file(tree.bin("p.pelx")).target, u"p\\x.js\"");
    }
}

// '@' sorts before the letters, so @z/c comes first and keeps the name. Package d gives the name
// with a capital T and still conflicts: names that differ in case alone are one name for the link.
TEST(PelxLink, TheFirstPackageInSortedOrderKeepsACommandAndEveryOtherIsAConflict) {
    Tree tree;
    // Written in an order that is not the sorted one, so the result cannot come from the order of
    // creation.
    for (const char* package : {"b", "a", "@z/c", "d"}) {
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
    // The test's file system tells the two spellings apart, so this would find a second shim
    // written under the other one.
    EXPECT_FALSE(fs::exists(tree.bin("Tool.pelx")));
}
