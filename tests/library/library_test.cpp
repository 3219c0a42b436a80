// The C face as a caller of another language meets it, held to what pelx
// does for the same input: the bytes pelx write writes, the failure and the
// command line pelx show and explain print, the files and the records of
// pelx link --json. pelx is the built binary, run as its users run it.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "library_fixture.h"
#include "pel_shim.h"
#include "pelx_fixture.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The same bytes reach pelx as the file given to --shim and reach the library through
// options_with, so the .exe files that either side writes can be compared byte for byte.
const std::string fake_image = "MZ the shim image of the library's tests";

// The project's version as tools/npm/package.json holds it, read as the file
// is now rather than as any build took it.
std::string project_version() {
    // A file that cannot be opened gives an empty stream, on which Json::parse throws, so a wrong
    // path ends the calling test instead of comparing against an empty version.
    std::ifstream file(PEL_PACKAGE_JSON);
    return Json::parse(file)["version"].get<std::string>();
}

#ifdef PEL_SHIM_SHARED_LIBRARY
// The SONAME in the dynamic section of a 64-bit ELF file; "" for none.
std::string soname_of(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // Copies a record out with memcpy, so the offset needs no alignment. A record that would run
    // past the end is left as it was, which is all zeros for the callers below: a file that cannot
    // be read has e_shnum 0, the section loop does not run and the result is "".
    auto read = [&bytes](auto& record, size_t at) {
        if (at + sizeof record <= bytes.size())
            std::memcpy(&record, bytes.data() + at, sizeof record);
    };
    Elf64_Ehdr header = {};
    read(header, 0);
    for (size_t index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr section = {};
        read(section, header.e_shoff + index * header.e_shentsize);
        if (section.sh_type != SHT_DYNAMIC) continue;
        Elf64_Shdr names = {};
        // For a dynamic section, sh_link is the index of the string table its entries refer to, so
        // the names are found through it and not by a section's name.
        read(names, header.e_shoff + section.sh_link * header.e_shentsize);
        // Goes by the section's size and not by the closing DT_NULL entry. Entries after that one
        // do no harm as long as they are zeros, since only DT_SONAME is acted on.
        for (size_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry = {};
            read(entry, at);
            // d_val is an offset into the string table, whose texts end in NUL. The std::string
            // returned is built before bytes is destroyed, so the pointer into bytes does not
            // outlive it.
            if (entry.d_tag == DT_SONAME) return bytes.c_str() + names.sh_offset + entry.d_un.d_val;
        }
    }
    return "";
}
#endif

// The message of a call, freed; "" for none.
std::string taken(char* message) {
    // The copy has to come before the free. A call that gave no message leaves null here, and that
    // null goes to pel_shim_free as well.
    std::string text = message == nullptr ? "" : message;
    pel_shim_free(message);
    return text;
}

// Copies of what pel_shim_encode hands out, so that a test can return early from an ASSERT without
// leaking the library's buffers.
struct Encoded {
    pel_shim_status status;
    std::string bytes;
    std::string message;
};

// The structs a caller fills start from their INIT, so that a field a later
// header adds is at its default here too.
pel_shim_metadata metadata_of(const char* target, const char* interpreter, uint32_t flags) {
    // Only pointers are stored: the target and the interpreter must outlive the use of the struct.
    // A null interpreter stands for a program run directly. The size field is left as INIT sets
    // it, and one test lowers it on purpose.
    pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
    metadata.target = target;
    metadata.interpreter = interpreter;
    metadata.flags = flags;
    return metadata;
}

// The package borrows the name and the vector's buffer. The vector must be complete before this
// call and stay alive and unchanged while the package is in use, since a later push_back could
// move the buffer away from bins.
pel_shim_package package_of(const char* name, const std::vector<pel_shim_bin>& bins) {
    pel_shim_package package = PEL_SHIM_PACKAGE_INIT;
    package.name = name;
    package.bins = bins.data();
    package.bin_count = bins.size();
    return package;
}

Encoded encode(const char* target, const char* interpreter, uint32_t flags) {
    pel_shim_metadata metadata = metadata_of(target, interpreter, flags);
    unsigned char* bytes = nullptr;
    size_t size = 0;
    char* message = nullptr;
    // The call runs inside the initializer and fills bytes, size and message through their
    // addresses. The texts therefore start empty and are copied only in the statements after it.
    Encoded encoded{pel_shim_encode(&metadata, &bytes, &size, &message), "", ""};
    // The length comes from size and not from a NUL, because the format holds 16-bit units and
    // ASCII text in them has zero bytes. When the call gives no bytes, the string stays empty,
    // which the refusal tests check.
    if (bytes != nullptr) encoded.bytes.assign(reinterpret_cast<char*>(bytes), size);
    pel_shim_free(bytes);
    encoded.message = taken(message);
    return encoded;
}

// A result whose texts are copied out and freed.
struct Result {
    pel_shim_status status;
    // Once result_of has returned, only the plain values in here, such as flags, failed, decoded
    // and the kinds, may be read. The texts it points to are freed by then, and their copies are
    // in the members below.
    pel_shim_result fields;
    std::string report;
    // Optional, so that a text the library left null stays different from an empty one. The
    // comparison with pelx needs this, since pelx prints null for a text that it does not have.
    std::optional<std::string> target, interpreter, nt_path, argument_tail, node_modules_dir,
        command_line, pel_retry;
};

std::optional<std::string> copied(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Runs one call that fills a pel_shim_result and takes over its texts. The copying and the free
// happen whatever status the call returns, so a failed call goes through the same path as a good
// one.
template <class Call>
Result result_of(Call call) {
    Result result{};
    result.fields = PEL_SHIM_RESULT_INIT;
    result.status = call(&result.fields);
    // A reference and not a copy: the free below works on the very struct that is returned in the
    // Result.
    pel_shim_result& fields = result.fields;
    if (fields.report != nullptr) result.report.assign(fields.report, fields.report_size);
    result.target = copied(fields.target);
    result.interpreter = copied(fields.interpreter);
    result.nt_path = copied(fields.nt_path);
    result.argument_tail = copied(fields.argument_tail);
    result.node_modules_dir = copied(fields.node_modules_dir);
    result.command_line = copied(fields.command_line);
    result.pel_retry = copied(fields.pel_retry);
    // Has to stay after the last copy, since the text pointers above are not valid any more once
    // it has run.
    pel_shim_result_free(&fields);
    return result;
}

// An empty string still passes a pointer that is not null, with size 0. That makes it an empty
// file, which is reported as a failure in the fields, and not an argument left out.
Result decode(const std::string& bytes) {
    return result_of([&](pel_shim_result* fields) {
        return pel_shim_decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                               fields, nullptr);
    });
}

// A null command_line is handed on as null, which the tests use for a start whose command line is
// not given, the same as pelx explain without --command-line.
Result explain(const std::string& bytes, const char* image_path, const char* command_line) {
    return result_of([&](pel_shim_result* fields) {
        return pel_shim_explain(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                image_path, command_line, fields, nullptr);
    });
}

// Each record as pelx link --json lists a command, built from the record's
// fields alone: the document gives the interpreter as the file holds it,
// with the writer's space after it, and the record without.
void collect(void* context, const pel_shim_record* record) {
    // Json built from a char pointer copies the text, so nothing of the record is needed after the
    // callback returns. Null becomes JSON null, as pelx prints a field without a value.
    auto text = [](const char* value) { return value == nullptr ? Json(nullptr) : Json(value); };
    Json warnings = Json::array(), removed = Json::array();
    for (size_t at = 0; at < record->warning_count; ++at) warnings.push_back(record->warnings[at]);
    for (size_t at = 0; at < record->removed_count; ++at) removed.push_back(record->removed[at]);
    // An ordered_json compares its objects as sequences, so the keys must stand in the order pelx
    // writes them. Moving one here would make equal records compare as different.
    static_cast<Json*>(context)->push_back(
        {{"node_modules", record->node_modules},
         {"package", text(record->package)},
         {"command", text(record->command)},
         {"outcome", record->outcome_name},
         {"reason", text(record->reason)},
         {"target", text(record->target)},
         {"interpreter", record->interpreter == nullptr
                             ? Json(nullptr)
                             : Json(std::string(record->interpreter) + " ")},
         {"warnings", warnings},
         {"removed", removed}});
}

// Every file of a directory and what it holds, with the link count of each.
std::map<std::string, std::pair<std::string, nlink_t>> files_of(const fs::path& directory) {
    // The directory iterator gives its entries in no fixed order, while the map sorts them by
    // name, so two directories can be compared with ==. The link count in the value tells an image
    // shared through hard links from separate copies with the same bytes.
    std::map<std::string, std::pair<std::string, nlink_t>> files;
    // A directory that is not there counts as an empty one, so two trees that both lack a .bin
    // compare as equal.
    if (!fs::exists(directory)) return files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        // The word struct is needed because stat is also the name of the function called on the
        // next line.
        struct stat status {};
        stat(entry.path().c_str(), &status);
        files[entry.path().filename().string()] = {file_bytes(entry.path().string()),
                                                   status.st_nlink};
    }
    return files;
}

// A node_modules of a few packages, each command showing one rule: node
// through a #! line, a batch file run directly, a scoped package, a name
// Windows refuses, a target that is not there, and two packages giving one
// name (the first in sorted order, @scope/gamma, has it).
struct Tree {
    // Members are initialized in the order they are declared, and the two paths below are built
    // from directory.path, so this one has to come first.
    TempDir directory;
    fs::path node_modules = directory.path / "node_modules";
    fs::path shim = directory.path / "shim.exe";

    struct Package {
        std::string name;
        std::vector<std::pair<std::string, std::string>> bins;   // command, path
        std::vector<std::pair<std::string, std::string>> files;  // path, bytes
    };
    // The one source of the packages: the constructor writes them to disk, and the test that links
    // from bin maps hands the same ones to the library. Sorted, @scope/gamma comes before alpha
    // because '@' (0x40) is below 'a' (0x61), so its delta is the one linked.
    static std::vector<Package> packages() {
        return {
            {"alpha",
             {{"alpha", "bin/cli.js"}, {"con", "bin/cli.js"}, {"delta", "bin/cli.js"}},
             {{"bin/cli.js", "#!/usr/bin/env node\nconsole.log(1)\n"}}},
            {"beta", {{"beta", "run.cmd"}, {"gone", "gone.js"}}, {{"run.cmd", "@echo off\r\n"}}},
            {"@scope/gamma", {{"delta", "d.js"}, {"gamma", "g.js"}}, {{"d.js", ""}, {"g.js", ""}}}};
    }

    Tree() {
        put_file(shim.string(), fake_image);
        for (const Package& package : packages()) {
            fs::path root = node_modules / package.name;
            Json bin = Json::object();
            // Json here keeps the order of insertion, so package.json lists the commands in the
            // order that packages() gives them.
            for (const auto& [command, path] : package.bins) bin[command] = path;
            // Creates the missing parents too, which a scoped name needs: @scope/gamma is two
            // levels below node_modules.
            fs::create_directories(root);
            put_file((root / "package.json").string(),
                     Json{{"name", package.name}, {"bin", bin}}.dump());
            for (const auto& [path, bytes] : package.files) {
                fs::create_directories((root / path).parent_path());
                put_file((root / path).string(), bytes);
            }
        }
    }

    // Const for the object only: the run writes a .bin into the tree on disk. A test that compares
    // pelx with the library therefore needs a separate Tree for each of them.
    Json pelx_link() const {
        PelxResult result =
            run_cli({"link", node_modules.string(), "--shim", shim.string(), "--json"});
        // An EXPECT, since ASSERT can only be used in a function returning void. Status 0 is right
        // even though con and gone are not linked, because that makes the run fail only when
        // strict linking is asked for.
        EXPECT_EQ(result.status, 0) << result.err;
        return Json::parse(result.out)["commands"];
    }
};

TEST(Library, GivesItsVersionAndAbi) {
    // One version: the npm package's, the library's and pelx's.
    EXPECT_EQ(pel_shim_version(), project_version());
    PelxResult version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with(std::string("pelx ") + pel_shim_version() + "\n"))
        << version.out;
#ifdef PEL_SHIM_SHARED_LIBRARY
    // The shared library as a caller loads it: its ABI version is the one
    // its SONAME carries, which the dynamic loader matches callers by.
    void* shared = dlopen(PEL_SHIM_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the functions the library needs at load, so a missing one shows up here
    // and not in a later call. The functions are then looked up through this handle, so that it is
    // the shared library's own code that answers.
    ASSERT_NE(shared, nullptr) << dlerror();
    auto shared_abi_version = reinterpret_cast<int (*)()>(dlsym(shared, "pel_shim_abi_version"));
    auto shared_version = reinterpret_cast<const char* (*)()>(dlsym(shared, "pel_shim_version"));
    ASSERT_NE(shared_abi_version, nullptr);
    ASSERT_NE(shared_version, nullptr);
    // The expected name is built from the number the library returns: an ABI version of 1 calls
    // for libpelshim.so.1. Raising only one of the two makes this fail.
    EXPECT_EQ(soname_of(PEL_SHIM_SHARED_LIBRARY),
              "libpelshim.so." + std::to_string(shared_abi_version()));
    EXPECT_EQ(shared_abi_version(), pel_shim_abi_version());
    EXPECT_EQ(shared_version(), project_version());
    // Comes after the last use of shared_version, whose function and text belong to the loaded
    // library.
    dlclose(shared);
#endif
    // Every status of the header's enum, read from its text, by its own name:
    // a status added to the enum and not to pel_shim_status_name fails here.
    std::ifstream header(PEL_SHIM_HEADER);
    const std::string text((std::istreambuf_iterator<char>(header)), {});
    const size_t start = text.find("typedef enum pel_shim_status {");
    const size_t end = text.find("} pel_shim_status;", start);
    // Both positions are checked before substr uses them, since a start of npos would make substr
    // throw. If the typedef is not found, the search for its end starts at npos and finds nothing
    // either.
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string statuses = text.substr(start, end - start);
    // Takes only entries with a written number, of the form NAME = 3. An entry without one is not
    // matched, and the count after the loop then comes out too low.
    const std::regex status(R"((PEL_SHIM_[A-Z_]+) = (\d+))");
    int named = 0;
    for (std::sregex_iterator at(statuses.begin(), statuses.end(), status), done; at != done;
         ++at) {
        EXPECT_EQ(pel_shim_status_name(std::stoi((*at)[2])), (*at)[1].str());
        ++named;
    }
    // Holds while the statuses are numbered from 0 without gaps and PEL_SHIM_INTERNAL_ERROR is the
    // last of them. A status added after it makes named larger than this sum, so the new last name
    // has to be put here.
    EXPECT_EQ(named, PEL_SHIM_INTERNAL_ERROR + 1);
    // A number a caller of C may pass that no list holds is named "".
    EXPECT_STREQ(pel_shim_status_name(99), "");
    EXPECT_STREQ(pel_shim_failure_kind_name(-1), "");
    // One past the last operation. An operation added after PEL_SHIM_OPERATION_LAUNCH_CHILD would
    // take this number and have a name, so this line has to move along with the enum.
    EXPECT_STREQ(pel_shim_operation_name(PEL_SHIM_OPERATION_LAUNCH_CHILD + 1), "");
}

TEST(Library, EncodesWhatPelxWriteWritesAndDecodesItBack) {
    // Each case says the same thing twice, as arguments for the library and as words for pelx. The
    // two have to be changed together, or the byte comparison is between two different files.
    struct Case {
        const char* name;
        const char* target;
        const char* interpreter;
        uint32_t flags;
        std::vector<std::string> words;  // pelx write's options for the same file
    };
    const Case cases[] = {
        {"node script",
         "tool\\cli.js",
         "node",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE,
         {"--target", "tool\\cli.js", "--interpreter", "node", "--node"}},
        {"program run directly",
         "tool\\bin\\tool.exe",
         nullptr,
         0,
         {"--target", "tool\\bin\\tool.exe"}},
        {"the runtime, no prefix",
         "C:\\tools\\x.js",
         "node --flag",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE | PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME |
             PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX,
         {"--target", "C:\\tools\\x.js", "--interpreter", "node --flag", "--node", "--runtime",
          "--no-prefix"}},
        {"text beyond ASCII",
         "t\xc3\xa9st\\\xe2\x82\xac.js",
         "node",
         0,
         {"--target", "t\xc3\xa9st\\\xe2\x82\xac.js", "--interpreter", "node"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        std::vector<std::string> words = {"write", scratch / "x.pelx"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        PelxResult written = run_cli(words);
        ASSERT_EQ(written.status, 0) << written.err;

        Encoded encoded = encode(c.target, c.interpreter, c.flags);
        // An ASSERT, because the decoding further down would otherwise run on an empty string and
        // hide the message that says why the encoding failed.
        ASSERT_EQ(encoded.status, PEL_SHIM_OK) << encoded.message;
        EXPECT_EQ(encoded.bytes, file_bytes(scratch / "x.pelx"));

        Result decoded = decode(encoded.bytes);
        ASSERT_EQ(decoded.status, PEL_SHIM_OK);
        EXPECT_FALSE(decoded.fields.failed);
        ASSERT_TRUE(decoded.fields.decoded);
        EXPECT_EQ(decoded.target, c.target);
        // The interpreter as it went in, without the space the writer adds.
        EXPECT_EQ(decoded.interpreter, copied(c.interpreter));
        // The caller does not set PEL_SHIM_FLAG_HAS_INTERPRETER; it is in the decoded flags
        // whenever an interpreter was given. The direct program goes in with 0 and comes back as
        // 0, while the case with text beyond ASCII goes in with 0 and comes back with this one
        // flag.
        EXPECT_EQ(decoded.fields.flags,
                  c.flags | (c.interpreter != nullptr ? PEL_SHIM_FLAG_HAS_INTERPRETER : 0u));
    }
}

TEST(Library, RefusesWhatPelxWriteRefusesWithItsReason) {
    // Windows takes a command line of at most 32767 characters with the closing NUL, so a target
    // of 32766 would just fill it alone, and anything put around it goes over.
    std::string too_long_for_a_command_line(32766, 'a');
    std::string too_long_for_the_file(32767, 'a');
    struct Case {
        const char* name;
        // Holds its own text, unlike the other texts here, because two of the targets are built at
        // run time and are thousands of characters long.
        std::string target;
        const char* interpreter;
        uint32_t flags;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"node flag without an interpreter",
         "x.js",
         nullptr,
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE,
         {"--node"}},
        {"empty interpreter", "x.js", "", 0, {"--interpreter", ""}},
        {"node flag for another program",
         "x.js",
         "python",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE,
         {"--interpreter", "python", "--node"}},
        {"a quote in the target", "a\"b.js", nullptr, 0, {}},
        {"a control character in the interpreter",
         "x.js",
         "no\tde",
         0,
         {"--interpreter", "no\tde"}},
        {"longer than the shim reads", too_long_for_the_file, "node", 0, {"--interpreter", "node"}},
        {"a command line longer than Windows takes", too_long_for_a_command_line, nullptr, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        // The target is passed for every case here, so words holds only what comes on top of it
        // and is empty for a case that is about the target alone.
        std::vector<std::string> words = {"write", scratch / "x.pelx", "--target", c.target};
        words.insert(words.end(), c.words.begin(), c.words.end());
        PelxResult refused = run_cli(words);
        ASSERT_EQ(refused.status, 1) << refused.err;
        // What pelx prints is this prefix, then the reason, then a newline. Cutting the prefix off
        // leaves the part that the library must give word for word, apart from the newline.
        std::string prefix = "pelx write: refusing to write " + (scratch / "x.pelx") + ": ";
        ASSERT_TRUE(refused.err.starts_with(prefix)) << refused.err;

        Encoded encoded = encode(c.target.c_str(), c.interpreter, c.flags);
        // The arguments themselves are well formed, and it is what they describe that cannot be
        // written. That is PEL_SHIM_REFUSED, and not the PEL_SHIM_INVALID_ARGUMENT of the next
        // test.
        EXPECT_EQ(encoded.status, PEL_SHIM_REFUSED);
        EXPECT_EQ(encoded.message + "\n", refused.err.substr(prefix.size()));
        EXPECT_TRUE(encoded.bytes.empty());
    }
}

TEST(Library, RefusesArgumentsItCannotUseWithoutCrossingTheFace) {
    pel_shim_metadata small = metadata_of("x.js", nullptr, 0);
    // One byte short: flags starts at byte 24 and is 4 bytes long, so it ends at 28, and 24 + 3
    // gives the 27 of the message. Both numbers depend on the layout with 64-bit pointers.
    small.size = offsetof(pel_shim_metadata, flags) + 3;
    pel_shim_metadata no_target = metadata_of(nullptr, nullptr, 0);
    // The byte 0xff does not occur anywhere in UTF-8, so this is refused wherever it stands in the
    // text.
    pel_shim_metadata not_utf8 = metadata_of("\xff.js", nullptr, 0);
    pel_shim_metadata unknown_flag = metadata_of("x.js", nullptr, 0x100);
    struct Case {
        const char* name;
        const pel_shim_metadata* metadata;
        const char* message;
    };
    const Case cases[] = {
        {"no metadata", nullptr, "the metadata is not given"},
        {"a size without all the first fields", &small,
         "the size of the metadata, 27, is below 28, the end of its fields of ABI 1"},
        {"no target", &no_target, "the metadata's target is not given"},
        {"not UTF-8", &not_utf8, "the metadata's target is not UTF-8"},
        {"an unknown flag", &unknown_flag, "the metadata's flags hold unknown bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as null, so the last check of the loop shows that a refused call does not leave a
        // buffer behind for the caller to free.
        unsigned char* bytes = nullptr;
        size_t size = 0;
        char* message = nullptr;
        EXPECT_EQ(pel_shim_encode(c.metadata, &bytes, &size, &message), PEL_SHIM_INVALID_ARGUMENT);
        EXPECT_EQ(taken(message), c.message);
        EXPECT_EQ(bytes, nullptr);
    }
    pel_shim_result result = PEL_SHIM_RESULT_INIT;
    // Ends one byte before the end of pel_retry, so the struct claims too little room to hold that
    // pointer whole.
    result.size = offsetof(pel_shim_result, pel_retry) + sizeof result.pel_retry - 1;
    EXPECT_EQ(pel_shim_decode(nullptr, 0, &result, nullptr), PEL_SHIM_INVALID_ARGUMENT);
    pel_shim_metadata fine = metadata_of("x.js", nullptr, 0);
    // The metadata is good, so it is the missing places for the bytes and their size that get the
    // call refused. The null for the message is allowed, as other calls here pass it too.
    EXPECT_EQ(pel_shim_encode(&fine, nullptr, nullptr, nullptr), PEL_SHIM_INVALID_ARGUMENT);
}

// A file of the writer with single units changed, as the pelx tests make
// corrupt files: what the shim reports for each, as pelx show says it.
TEST(Library, DecodesEachFailureAsPelxShowReportsIt) {
    std::string typical = metadata_bytes(typical_spec());
    struct Case {
        const char* name;
        std::string bytes;
        pel_shim_failure_kind kind;
        pel_shim_operation operation;
    };
    // The format is made of 16-bit units and is read from its end: the magic is the last unit, at
    // size / 2 - 1, and a length is the fifth from the end. In a file of 100 bytes these are units
    // 49 and 45. One byte added gives an odd size, which cannot be whole units.
    const Case cases[] = {
        {"empty", "", PEL_SHIM_FAILURE_METADATA_INVALID, PEL_SHIM_OPERATION_DECODE_BIN_METADATA},
        {"odd size", typical + "x", PEL_SHIM_FAILURE_METADATA_INVALID,
         PEL_SHIM_OPERATION_DECODE_BIN_METADATA},
        {"magic broken", with_unit(typical, typical.size() / 2 - 1, 0x0004),
         PEL_SHIM_FAILURE_METADATA_INVALID, PEL_SHIM_OPERATION_DECODE_BIN_METADATA},
        {"lengths past the file", with_unit(typical, typical.size() / 2 - 5, 0x7fff),
         PEL_SHIM_FAILURE_METADATA_OUT_OF_BOUNDS, PEL_SHIM_OPERATION_DECODE_BIN_METADATA},
        {"no closing quote", with_unit(typical, 11, u'x'), PEL_SHIM_FAILURE_METADATA_INVALID,
         PEL_SHIM_OPERATION_BUILD_COMMAND_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        put_file(scratch / "x.pelx", c.bytes);
        PelxResult shown = run_cli({"show", scratch / "x.pelx", "--json"});
        Json failure = Json::parse(shown.out)["failure"];
        // An ASSERT, since the lookups of kind, operation and report further down need an object
        // and not the null of a file without a failure.
        ASSERT_TRUE(failure.is_object()) << shown.out;

        Result decoded = decode(c.bytes);
        // A corrupt file is still a call that worked: the status is PEL_SHIM_OK, and what is wrong
        // with the file is told by failed, the kind, the operation and the report.
        ASSERT_EQ(decoded.status, PEL_SHIM_OK);
        ASSERT_TRUE(decoded.fields.failed);
        EXPECT_EQ(decoded.fields.failure_kind, c.kind);
        EXPECT_EQ(decoded.fields.operation, c.operation);
        EXPECT_EQ(pel_shim_failure_kind_name(decoded.fields.failure_kind), failure["kind"]);
        EXPECT_EQ(pel_shim_operation_name(decoded.fields.operation), failure["operation"]);
        EXPECT_EQ(decoded.report, failure["report"]);
        EXPECT_FALSE(decoded.report.empty());
    }
}

TEST(Library, ExplainsAsPelxExplainDoes) {
    std::string node_script = metadata_bytes(typical_spec());
    MetadataSpec batch;
    batch.target = u"tool\\run.cmd";
    std::string batch_file = metadata_bytes(batch);
    // The extra byte makes the size odd, which is enough for the file to be refused while the rest
    // of it stays as it was.
    std::string corrupt = node_script + "x";
    struct Case {
        const char* name;
        // Points to one of the three strings above, which the cases share and which have to
        // outlive the table.
        const std::string* bytes;
        const char* image_path;
        const char* command_line;
        bool failed;
    };
    // The last case turns on the target being a batch file, which cmd.exe runs: cmd.exe gives % a
    // meaning of its own, so an argument of 50% is refused. The file itself is valid, so the
    // failure comes from the command line.
    const Case cases[] = {
        {"node with a retry", &node_script, "C:\\p\\node_modules\\.bin\\tool.exe",
         "tool --fix \"a b.js\"", false},
        {"no arguments", &node_script, "C:\\p\\node_modules\\.bin\\tool.exe", nullptr, false},
        {"a corrupt file", &corrupt, "C:\\p\\node_modules\\.bin\\tool.exe", "tool", true},
        {"cmd.exe's metacharacter to a batch file", &batch_file,
         "C:\\p\\node_modules\\.bin\\tool.exe", "tool 50%", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        put_file(scratch / "x.pelx", *c.bytes);
        std::vector<std::string> words = {"explain", scratch / "x.pelx", "--image", c.image_path,
                                          "--json"};
        // A null command line is tried as an option left out for pelx and as a null pointer for
        // the library, which have to mean the same.
        if (c.command_line != nullptr) {
            words.push_back("--command-line");
            words.push_back(c.command_line);
        }
        PelxResult explained = run_cli(words);
        // The exit status is not checked, since two of the cases are meant to fail and the JSON is
        // printed for those as well.
        Json pelx = Json::parse(explained.out);
        auto text = [](const std::optional<std::string>& value) {
            return value ? Json(*value) : Json(nullptr);
        };

        Result result = explain(*c.bytes, c.image_path, c.command_line);
        ASSERT_EQ(result.status, PEL_SHIM_OK);
        EXPECT_EQ(static_cast<bool>(result.fields.failed), c.failed);
        EXPECT_EQ(pelx["accepted"], !c.failed);
        // These five are compared for failed cases too. A text that was not worked out is nullopt
        // here and null from pelx, so the two must also agree on how far they got before the
        // failure.
        EXPECT_EQ(text(result.nt_path), pelx["nt_path"]);
        EXPECT_EQ(text(result.argument_tail), pelx["argument_tail"]);
        EXPECT_EQ(text(result.node_modules_dir), pelx["node_modules_dir"]);
        EXPECT_EQ(text(result.command_line), pelx["command_line"]);
        EXPECT_EQ(text(result.pel_retry), pelx["pel_retry"]);
        if (c.failed) {
            EXPECT_EQ(pel_shim_failure_kind_name(result.fields.failure_kind),
                      pelx["failure"]["kind"]);
            EXPECT_EQ(result.report, pelx["failure"]["report"]);
        } else {
            EXPECT_TRUE(result.command_line.has_value());
        }
    }
}

TEST(Library, GivesTheImagesPelxCarries) {
    struct Case {
        pel_shim_machine machine;
        const char* file;  // the image of the build, where this build has it
    };
#ifdef PEL_SHIM_IMAGE
    const char* x64 = PEL_SHIM_IMAGE;
#else
    const char* x64 = nullptr;
#endif
#ifdef PEL_SHIM_IMAGE_ARM64
    const char* arm64 = PEL_SHIM_IMAGE_ARM64;
#else
    const char* arm64 = nullptr;
#endif
    // Whether a machine has an image depends on the build, so each of the two is expected either
    // to match the image file of the build or to give PEL_SHIM_NO_IMAGE.
    for (const Case& c : {Case{PEL_SHIM_MACHINE_X64, x64}, Case{PEL_SHIM_MACHINE_ARM64, arm64}}) {
        SCOPED_TRACE(c.machine);
        const unsigned char* bytes = nullptr;
        size_t size = 0;
        // The pointer is to const bytes and, unlike the one from pel_shim_encode, is not passed to
        // pel_shim_free afterwards.
        pel_shim_status status = pel_shim_image(c.machine, &bytes, &size);
        if (c.file == nullptr) {
            EXPECT_EQ(status, PEL_SHIM_NO_IMAGE);
            continue;
        }
        ASSERT_EQ(status, PEL_SHIM_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), file_bytes(c.file));
    }
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    // A machine number that is not known is a wrong argument, which is kept apart from a known
    // machine whose image this build does not have.
    EXPECT_EQ(pel_shim_image(7, &bytes, &size), PEL_SHIM_INVALID_ARGUMENT);
}

TEST(Library, LinksATreeAsPelxLinkDoes) {
    Tree by_pelx, by_library;
    Json pelx_records = by_pelx.pelx_link();

    Json records = Json::array();
    char* message = nullptr;
    pel_shim_link_options options = options_with(0, fake_image);
    EXPECT_EQ(
        pel_shim_link_tree(by_library.node_modules.c_str(), &options, collect, &records, &message),
        PEL_SHIM_OK);
    EXPECT_EQ(taken(message), "");
    // The two trees lie in different directories, so equal records also mean that no text in a
    // record holds the path of its own tree.
    EXPECT_EQ(records, pelx_records);
    auto pelx_files = files_of(by_pelx.node_modules / ".bin");
    EXPECT_EQ(files_of(by_library.node_modules / ".bin"), pelx_files);
    // Four shims, one image: hard links of one file.
    EXPECT_EQ(pelx_files["alpha.exe"], std::make_pair(fake_image, nlink_t{4}));

    // Strict: a command not linked is the status, after the same writes.
    options.flags = PEL_SHIM_LINK_STRICT;
    // The second run finds its own files and must leave them as they are, link counts included. It
    // also shows that the callback, its context and the message may all be null.
    EXPECT_EQ(
        pel_shim_link_tree(by_library.node_modules.c_str(), &options, nullptr, nullptr, nullptr),
        PEL_SHIM_NOT_LINKED);
    EXPECT_EQ(files_of(by_library.node_modules / ".bin"), pelx_files);

    std::string none = (by_library.directory.path / "none").string();
    // The options still hold the strict flag, yet a folder that is not there is
    // PEL_SHIM_NOT_LINKABLE and not PEL_SHIM_NOT_LINKED: the call could not start, so there is no
    // command to speak of.
    EXPECT_EQ(pel_shim_link_tree(none.c_str(), &options, nullptr, nullptr, &message),
              PEL_SHIM_NOT_LINKABLE);
    EXPECT_EQ(taken(message), none + " is no directory");
}

// Each of link's options as a flag of the library does what the option
// does for pelx link: the same records and the same files, each case on a
// tree of its own made the same way for both.
TEST(Library, TakesEachOptionOfPelxLink) {
    // A complete pair of .exe and .pelx whose target, old\cli.js, belongs to no package of the
    // tree. That makes it something for --prune to remove.
    auto stale_shim = [](const Tree& tree) {
        fs::create_directories(tree.node_modules / ".bin");
        put_file((tree.node_modules / ".bin/old.exe").string(), fake_image);
        put_file((tree.node_modules / ".bin/old.pelx").string(),
                 metadata_bytes(node_script_metadata(u"old\\cli.js")));
    };
    // The script points to the same bin/cli.js as the command alpha, which marks it as standing
    // for that command. With another target it would not show what --keep-ps1 changes.
    auto powershell_script = [](const Tree& tree) {
        fs::create_directories(tree.node_modules / ".bin");
        put_file((tree.node_modules / ".bin/alpha.ps1").string(),
                 "& \"$basedir/../alpha/bin/cli.js\" $args\n");
    };
    auto nested = [](const Tree& tree) {
        fs::path inner = tree.node_modules / "alpha/node_modules/inner";
        fs::create_directories(inner);
        // The bin is one path and not a map here, so the command takes the name of the package,
        // inner.
        put_file((inner / "package.json").string(), R"({"name":"inner","bin":"in.js"})");
        put_file((inner / "in.js").string(), "");
    };
    auto nothing = [](const Tree&) {};
    struct Case {
        const char* name;
        std::function<void(const Tree&)> setup;
        uint32_t flags;
        std::vector<std::string> words;
        // Has a default because only the last case sets it. The prefix it calls for is made inside
        // the loop, as each tree has a directory of its own.
        bool global = false;
    };
    // The dry run is paired with --prune so that there is something it could remove: both sides
    // must then agree on the record of it and on the files left in place.
    const Case cases[] = {
        {"dry run",
         stale_shim,
         PEL_SHIM_LINK_DRY_RUN | PEL_SHIM_LINK_PRUNE,
         {"--dry-run", "--prune"}},
        {"prune", stale_shim, PEL_SHIM_LINK_PRUNE, {"--prune"}},
        {"copies", nothing, PEL_SHIM_LINK_COPY, {"--copy"}},
        {"the script of another package manager", powershell_script, 0, {}},
        {"the script kept", powershell_script, PEL_SHIM_LINK_KEEP_PS1, {"--keep-ps1"}},
        {"recursive", nested, PEL_SHIM_LINK_RECURSIVE, {"--recursive"}},
        {"global", nothing, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh trees for each case, since a link run changes the .bin and the next case would
        // otherwise start from what the last one left.
        Tree by_pelx, by_library;
        c.setup(by_pelx);
        c.setup(by_library);
        std::vector<std::string> words = {"link", by_pelx.node_modules.string(), "--shim",
                                          by_pelx.shim.string(), "--json"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        fs::path pelx_prefix = by_pelx.directory.path / "prefix",
                 library_prefix = by_library.directory.path / "prefix";
        if (c.global) {
            // pelx takes a folder of global commands that is there.
            fs::create_directories(pelx_prefix);
            fs::create_directories(library_prefix);
            words.push_back("--global");
            words.push_back(pelx_prefix.string());
        }
        PelxResult linked = run_cli(words);
        ASSERT_EQ(linked.status, 0) << linked.err;

        pel_shim_link_options options = options_with(c.flags, fake_image);
        // The pointer is borrowed from library_prefix, which is declared outside this if so that
        // it is still alive when the tree is linked.
        if (c.global) options.global_prefix = library_prefix.c_str();
        Json records = Json::array();
        EXPECT_EQ(pel_shim_link_tree(by_library.node_modules.c_str(), &options, collect, &records,
                                     nullptr),
                  PEL_SHIM_OK);
        EXPECT_EQ(records, Json::parse(linked.out)["commands"]);
        // With a global prefix the shims lie in the prefix folder itself, not in a .bin below it.
        fs::path pelx_bin = c.global ? pelx_prefix : by_pelx.node_modules / ".bin",
                 library_bin = c.global ? library_prefix : by_library.node_modules / ".bin";
        EXPECT_EQ(files_of(library_bin), files_of(pelx_bin));
        // Compared for every case, though only the nested setup creates alpha/node_modules.
        // Elsewhere the folder is missing on both sides and files_of gives two empty maps.
        EXPECT_EQ(files_of(by_library.node_modules / "alpha/node_modules/.bin"),
                  files_of(by_pelx.node_modules / "alpha/node_modules/.bin"));
    }
}

TEST(Library, LinksPackagesFromTheirBinMapsAsPelxLinksTheTree) {
    Tree by_pelx, by_library;
    Json pelx_records = by_pelx.pelx_link();
    // The package.json files are gone: the bin maps are the caller's.
    std::vector<Tree::Package> packages = Tree::packages();
    for (const Tree::Package& package : packages) {
        fs::remove(by_library.node_modules / package.name / "package.json");
    }
    // Runs parallel to packages, so bins[at] belongs to packages[at]. It is filled completely
    // before package_of takes pointers into it.
    std::vector<std::vector<pel_shim_bin>> bins;
    std::vector<pel_shim_package> given;
    for (const Tree::Package& package : packages) {
        bins.emplace_back();
        for (const auto& [command, path] : package.bins) {
            bins.back().push_back({command.c_str(), path.c_str()});
        }
    }
    // Given in another order than sorted: names are claimed in sorted order all the same.
    for (size_t at = packages.size(); at-- > 0;) {
        // The condition compares first and then counts down, so three packages give the indexes 2,
        // 1 and 0, which an unsigned counter could not do with a plain at >= 0.
        given.push_back(package_of(packages[at].name.c_str(), bins[at]));
    }
    std::vector<const pel_shim_package*> pointers;
    // The addresses are taken only now that given is complete, since its push_back may move the
    // elements and leave earlier pointers dangling.
    for (const pel_shim_package& package : given) pointers.push_back(&package);

    Json records = Json::array();
    pel_shim_link_options options = options_with(0, fake_image);
    EXPECT_EQ(pel_shim_link_packages(by_library.node_modules.c_str(), pointers.data(),
                                     pointers.size(), &options, collect, &records, nullptr),
              PEL_SHIM_OK);
    EXPECT_EQ(records, pelx_records);
    EXPECT_EQ(files_of(by_library.node_modules / ".bin"), files_of(by_pelx.node_modules / ".bin"));

    // A name that would lead out of node_modules. It is given the three commands of alpha, and
    // still a single record comes back, with a null command, because it is the package that is
    // skipped. The call itself returns PEL_SHIM_OK.
    pel_shim_package escaping = package_of("../outside", bins[0]);
    const pel_shim_package* one = &escaping;
    records = Json::array();
    EXPECT_EQ(pel_shim_link_packages(by_library.node_modules.c_str(), &one, 1, &options, collect,
                                     &records, nullptr),
              PEL_SHIM_OK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["outcome"], "skipped");
    EXPECT_EQ(records[0]["command"], nullptr);
}

// What a target is decides its record, whether it is reached through a
// link or not: a plain file and a link inside the package link; a FIFO, a
// directory and a link that leaves the package do not, and nothing waits
// for the FIFO's writer.
TEST(Library, TakesOnlyARegularFileInsideThePackageAsATarget) {
    TempDir scratch;
    fs::path node_modules = scratch.path / "node_modules", package = node_modules / "tool";
    fs::create_directories(package / "bin" / "dir");
    put_file((package / "bin" / "plain.js").string(), "#!/usr/bin/env node\n");
    put_file((scratch.path / "outside.js").string(), "#!/usr/bin/env node\n");
    // Opening a FIFO for reading blocks until a writer comes, and there is none. A library that
    // opened the target before looking at its type would hang here.
    ASSERT_EQ(mkfifo((package / "bin" / "fifo.js").c_str(), 0644), 0);
    fs::create_symlink("plain.js", package / "bin" / "inside.js");
    // A relative link is resolved from the folder it lies in, bin: one step up is tool, two are
    // node_modules, and three are scratch, where outside.js was written. The target exists, so
    // only its place can be the reason to refuse it.
    fs::create_symlink("../../../outside.js", package / "bin" / "outside.js");
    // With this, linked/plain.js is the same file as bin/plain.js: the path goes through a link to
    // a folder but stays inside the package.
    fs::create_directory_symlink("bin", package / "linked");
    // A target that leaves the package is refused, while one that is missing or is no file is
    // skipped. A path below a plain file, bin/plain.js/x, cannot exist and is reported like any
    // other missing one.
    struct Case {
        const char* command;
        const char* path;
        const char* outcome;
        const char* reason;  // a part of it; nullptr: none
    } cases[] = {
        {"plain", "bin/plain.js", "linked", nullptr},
        {"inside", "bin/inside.js", "linked", nullptr},
        {"through-dir", "linked/plain.js", "linked", nullptr},
        {"fifo", "bin/fifo.js", "skipped", "is not a file"},
        {"dir", "bin/dir", "skipped", "is not a file"},
        {"outside", "bin/outside.js", "refused", "leads outside the package through a link"},
        {"gone", "bin/gone.js", "skipped", "does not exist"},
        {"under-file", "bin/plain.js/x", "skipped", "does not exist"},
    };
    std::vector<pel_shim_bin> bins;
    for (const Case& c : cases) bins.push_back({c.command, c.path});
    pel_shim_package given = package_of("tool", bins);
    const pel_shim_package* one = &given;
    Json records = Json::array();
    pel_shim_link_options options = options_with(0, fake_image);
    EXPECT_EQ(
        pel_shim_link_packages(node_modules.c_str(), &one, 1, &options, collect, &records, nullptr),
        PEL_SHIM_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Json* record = nullptr;
        // Looks the record up by its command, so the test does not depend on the order in which
        // the records arrive. The pointer stays valid because records does not change any more.
        for (const Json& each : records) {
            if (each["command"] == c.command) record = &each;
        }
        ASSERT_NE(record, nullptr) << records.dump(1);
        EXPECT_EQ((*record)["outcome"], c.outcome) << record->dump();
        if (c.reason == nullptr) continue;
        EXPECT_NE((*record)["reason"].get<std::string>().find(c.reason), std::string::npos)
            << (*record)["reason"];
    }
}

// One command placed in a .bin: the files of pelx link for the same
// command, then each case of the write path on the same .bin.
TEST(Library, PlacesOneCommandThroughPelxLinksWrites) {
    Tree tree;
    Json pelx_records = tree.pelx_link();
    fs::path pelx_bin = tree.node_modules / ".bin";
    std::string pelx_metadata = file_bytes((pelx_bin / "alpha.pelx").string());
    Result decoded = decode(pelx_metadata);
    ASSERT_TRUE(decoded.fields.decoded);
    // Borrows the texts of decoded, which must stay alive for the placements below. The
    // interpreter can be dereferenced because alpha's script names node in its #! line. The flags
    // are handed back as decoded, PEL_SHIM_FLAG_HAS_INTERPRETER included.
    pel_shim_metadata metadata =
        metadata_of(decoded.target->c_str(), decoded.interpreter->c_str(), decoded.fields.flags);

    TempDir scratch;
    // Neither deep nor .bin exists yet, so the first placement also shows that the missing folders
    // are created.
    fs::path bin = scratch.path / "deep" / ".bin";
    std::string alpha_exe = (bin / "alpha.exe").string(),
                alpha_pelx = (bin / "alpha.pelx").string();
    pel_shim_link_options options = options_with(0, fake_image);
    auto place = [&](const char* name, uint32_t flags) {
        options.flags = flags;
        Json records = Json::array();
        char* message = nullptr;
        pel_shim_status status =
            pel_shim_place(bin.c_str(), name, &metadata, &options, collect, &records, &message);
        EXPECT_EQ(records.size(), 1u);
        // One record is expected, but an EXPECT does not stop the lambda, so an empty array is
        // answered with a null Json and not with an access out of range.
        return std::make_tuple(status, records.empty() ? Json() : records[0], taken(message));
    };

    auto [status, record, message] = place("alpha", 0);
    EXPECT_EQ(status, PEL_SHIM_OK) << message;
    EXPECT_EQ(record["outcome"], "linked");
    EXPECT_EQ(record["target"], "alpha\\bin\\cli.js");
    EXPECT_EQ(record["interpreter"], "node ");
    // The bytes are the same as those in the .bin of the tree, although this one lies elsewhere:
    // the metadata does not depend on where the .bin is.
    EXPECT_EQ(file_bytes(alpha_pelx), pelx_metadata);
    EXPECT_EQ(file_bytes(alpha_exe), fake_image);

    struct Case {
        const char* name;
        std::function<void()> before;  // what the .bin holds first
        uint32_t flags;
        const char* outcome;
        std::string exe_after;
        Json removed = Json::array();
    };
    std::string ps1 = (bin / "alpha.ps1").string();
    // The cases share one .bin and run in this order, each starting from what the one before left.
    // The program put in place for the conflict is still there when the next case replaces it, so
    // they cannot be moved around freely.
    const Case cases[] = {
        {"already right", [] {}, 0, "unchanged", fake_image},
        {"bin metadata of an older link", [&] { put_file(alpha_pelx, "old"); }, 0, "changed",
         fake_image},
        {"a program that is no shim",
         [&] {
             fs::remove(alpha_pelx);
             put_file(alpha_exe, "MZ another program");
         },
         0, "conflict", "MZ another program"},
        {"a program that is no shim, replaced as asked", [] {}, PEL_SHIM_LINK_REPLACE_FOREIGN,
         "changed", fake_image},
        {"the script of another package manager for the same target",
         [&] { put_file(ps1, "& \"$basedir/../alpha/bin/cli.js\" $args\n"); }, 0, "unchanged",
         fake_image, Json::array({"alpha.ps1"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        auto [status, record, message] = place("alpha", c.flags);
        EXPECT_EQ(record["outcome"], c.outcome);
        EXPECT_EQ(record["removed"], c.removed);
        EXPECT_EQ(file_bytes(alpha_exe), c.exe_after);
        // After the conflict alpha.pelx is not looked at, since that case removed it itself.
        if (c.exe_after == fake_image) {
            EXPECT_EQ(file_bytes(alpha_pelx), pelx_metadata);
        }
    }
    EXPECT_FALSE(fs::exists(ps1));

    // A name that Windows reserves does not fail the call: the status is PEL_SHIM_OK, and the
    // refusal is in the record, with the same reason that pelx gives.
    auto [refused_status, refused, refused_message] = place("con", 0);
    EXPECT_EQ(refused_status, PEL_SHIM_OK);
    EXPECT_EQ(refused["outcome"], "refused");
    for (const Json& pelx_record : pelx_records) {
        if (pelx_record["command"] == "con") {
            EXPECT_EQ(refused["reason"], pelx_record["reason"]);
        }
    }
    EXPECT_FALSE(fs::exists(bin / "con.exe"));
}

// Commands placed one call at a time share the .bin's image as pelx link's
// do: each new NAME.exe is another name of the file a NAME.exe beside its
// NAME.pelx already holds, where that file holds the image; else a file of
// its own. A name already right is left as it is.
TEST(Library, PlacesEachNewCommandAsAnotherNameOfTheImageTheBinHolds) {
    TempDir scratch;
    // Captured by reference in both lambdas below and set to another folder for each case at the
    // end, so that place and inode_of follow it.
    fs::path bin = scratch.path / ".bin";
    pel_shim_metadata metadata =
        metadata_of("tool\\cli.js", "node", PEL_SHIM_FLAG_INTERPRETER_IS_NODE);
    pel_shim_link_options options = options_with(0, fake_image);
    auto place = [&](const char* name, uint32_t flags) {
        options.flags = flags;
        Json records = Json::array();
        EXPECT_EQ(
            pel_shim_place(bin.c_str(), name, &metadata, &options, collect, &records, nullptr),
            PEL_SHIM_OK);
        return records.empty() ? Json() : records[0]["outcome"];
    };
    auto inode_of = [&](const char* name) {
        struct stat status {};
        EXPECT_EQ(stat((bin / name).c_str(), &status), 0) << name;
        // Two names with the same inode number are one file, and the count says how many names it
        // has. Comparing the pairs checks both at once.
        return std::make_pair(status.st_ino, status.st_nlink);
    };

    EXPECT_EQ(place("one", 0), "linked");
    EXPECT_EQ(inode_of("one.exe").second, 1u);
    EXPECT_EQ(place("two", 0), "linked");
    EXPECT_EQ(inode_of("two.exe"), inode_of("one.exe"));
    EXPECT_EQ(inode_of("one.exe").second, 2u);
    EXPECT_EQ(place("one", 0), "unchanged");
    EXPECT_EQ(inode_of("one.exe").second, 2u);

    EXPECT_EQ(place("copied", PEL_SHIM_LINK_COPY), "linked");
    // The copy is a file of its own even though the .bin already holds the same image twice by
    // name, so the flag decides and not what is there.
    EXPECT_EQ(inode_of("copied.exe").second, 1u);

    // A placement knows one command, so it cannot tell which others are
    // still given: with the link options' prune flag set, the others stay.
    EXPECT_EQ(place("pruning", PEL_SHIM_LINK_PRUNE), "linked");
    for (const char* kept : {"one.exe", "one.pelx", "two.exe", "copied.exe", "copied.pelx"}) {
        EXPECT_TRUE(fs::exists(bin / kept)) << kept;
    }
    fs::remove(bin / "pruning.exe");
    fs::remove(bin / "pruning.pelx");

    // Other .bins, each holding `files` first: the new command's NAME.exe
    // is a name of `joins`' file, or ("") a file of its own.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* joins;
    };
    // Hides the fixture's function of the same name for the rest of this test. The bytes come from
    // a shim placed above, so each a.pelx is real bin metadata.
    const std::string metadata_bytes = file_bytes((bin / "one.pelx").string());
    const Case cases[] = {
        {"a shim of the image", {{"a.exe", fake_image}, {"a.pelx", metadata_bytes}}, "a.exe"},
        {"a shim of another image",
         {{"a.exe", "MZ an older image"}, {"a.pelx", metadata_bytes}},
         ""},
        {"the image with no bin metadata beside it", {{"a.exe", fake_image}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bin = scratch.path / c.name;
        fs::create_directories(bin);
        for (const auto& [name, bytes] : c.files) put_file((bin / name).string(), bytes);
        EXPECT_EQ(place("new", 0), "linked");
        EXPECT_EQ(file_bytes((bin / "new.exe").string()), fake_image);
        // The first character of joins is NUL for "", which means a file of its own with a count
        // of 1. Joining a.exe gives 2, for a.exe and new.exe.
        EXPECT_EQ(inode_of("new.exe").second, *c.joins ? 2u : 1u);
        if (*c.joins) {
            EXPECT_EQ(inode_of("new.exe"), inode_of(c.joins));
        }
        // A new command must not touch the file beside it, so the older image stays as it was even
        // though its bytes differ from the image given.
        EXPECT_EQ(file_bytes((bin / "a.exe").string()), c.files.at("a.exe"));
    }
}

}  // namespace
