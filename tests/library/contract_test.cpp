// What include/pel_shim.h promises of every call, held call by call: the
// growth rule of the sized structs (a caller of the first fields alone, one
// of a newer header), the statuses each call lists for what it cannot use,
// and one spelling of the bin metadata's fields from encode to the records.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "pel_shim.h"
#include "pelx_fixture.h"

namespace fs = std::filesystem;

namespace {

// The first two letters are the mark that Windows executables open with, and the library refuses
// an image it does not take for a Windows program. The rest is free text. Cases compare the placed
// tool.exe with this string, so they show that an image given in the options is written out byte
// for byte.
const std::string image = "MZ the shim image of the contract's tests";
const unsigned char* image_bytes() { return reinterpret_cast<const unsigned char*>(image.data()); }

// Keeps NULL apart from empty text: NULL becomes nullopt, "" becomes an empty string. It also
// makes a copy of the test's own, so a value can still be compared after the library's text has
// been freed.
std::optional<std::string> copied(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Takes over the library's message: copies the text, then frees the original, so the pointer must
// not be used or passed here again. A NULL message gives "", which the Statuses rows use to mean
// that the call said nothing.
std::string taken(char* message) {
    std::string text = message == nullptr ? "" : message;
    pel_shim_free(message);
    return text;
}

// The size of each struct's fields of ABI 1: where its last field of the
// first header ends, which a caller of that header may give as its size.
constexpr size_t metadata_first =
    offsetof(pel_shim_metadata, flags) + sizeof(pel_shim_metadata::flags);
// This is the end of the last field and not sizeof, which may also count padding after it. For
// example, a last field of 4 bytes at offset 24 ends at 28, while a struct aligned to 8 bytes
// would have a sizeof of 32. One byte less than this end is refused, as the Statuses rows check.
constexpr size_t result_first =
    offsetof(pel_shim_result, pel_retry) + sizeof(pel_shim_result::pel_retry);
constexpr size_t options_first =
    offsetof(pel_shim_link_options, global_prefix) + sizeof(pel_shim_link_options::global_prefix);
constexpr size_t package_first =
    offsetof(pel_shim_package, bin_directory) + sizeof(pel_shim_package::bin_directory);

// A caller's struct of `size` bytes at the start of a buffer whose every
// other byte holds a marker: what the library reads past `size` is the
// marker, and what it writes there shows.
constexpr unsigned char marker = 0xA5;
// Sets how many bytes lie past sizeof(Struct) in a buffer. The larger structs of the second Growth
// test claim all 64, so the highest byte that test can set lies at 63.
constexpr size_t room_past = 64;

// Struct has to be plain data with its size_t size as the first member, because it is filled and
// read as raw bytes. The object holds no pointer into itself, so returning one by value, as
// `larger` does, leaves get() pointing into the new copy.
template <class Struct>
struct InMarkers {
    // The library gets this byte array as a Struct that holds pointers and a size_t, so the array
    // needs that type's alignment; a bare char array would not promise it.
    alignas(Struct) unsigned char bytes[sizeof(Struct) + room_past];
    size_t size;

    // The order matters: markers over the whole buffer first, then the value over them, then the
    // size over the value's own. given_size may be below or above sizeof(Struct), but must not go
    // past the buffer, where first_touched stops.
    InMarkers(const Struct& value, size_t given_size) : size(given_size) {
        std::memset(bytes, marker, sizeof bytes);
        // The smaller of the two sizes bounds the copy. A size below sizeof(Struct) leaves the
        // value's later bytes out, so markers stay in their place; a larger size must not read
        // beyond the end of `value`.
        std::memcpy(bytes, &value, std::min(size, sizeof(Struct)));
        // Replaces the size that came with the value by the one under test, since the library
        // learns from this field alone how much of the struct it may use.
        std::memcpy(bytes, &size, sizeof size);  // `size` comes first
    }
    Struct* get() { return reinterpret_cast<Struct*>(bytes); }
    // The first byte past `size` that is no longer the marker; -1: none.
    long first_touched() const {
        // Starts at the caller's size and not at sizeof(Struct), so that fields the library knows
        // but the caller did not claim are covered as well. Bytes below the size belong to the
        // call and may change.
        for (size_t at = size; at < sizeof bytes; ++at) {
            if (bytes[at] != marker) return static_cast<long>(at);
        }
        return -1;
    }
};

// The records a call gives, each with its size and fields.
struct Records {
    // The vectors run in parallel: index i in each of them belongs to the i-th record the callback
    // received.
    std::vector<size_t> sizes;
    std::vector<std::string> outcomes;
    // These texts may be NULL in a record, as the interpreter is for a program run directly, so
    // they are kept as optionals and not as plain strings.
    std::vector<std::optional<std::string>> commands, targets, interpreters;
};

// The callback given to the library. It copies the texts during the call, so nothing here depends
// on how long the record lives afterwards. It appends and never clears, so a Records used for
// several calls gathers the records of them all.
void keep(void* context, const pel_shim_record* record) {
    // The context comes back as a bare void pointer, so each call that passes `keep` must pass the
    // address of a Records along with it.
    Records& records = *static_cast<Records*>(context);
    records.sizes.push_back(record->size);
    records.outcomes.push_back(record->outcome_name);
    records.commands.push_back(copied(record->command));
    records.targets.push_back(copied(record->target));
    records.interpreters.push_back(copied(record->interpreter));
}

// Sets the node flag but not PEL_SHIM_FLAG_HAS_INTERPRETER: encoding adds that one by itself when
// an interpreter is given, which the Spelling test checks. The texts are literals, so copies of
// the struct can be handed around freely.
pel_shim_metadata node_metadata() {
    pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
    metadata.target = "tool\\cli.js";
    metadata.interpreter = "node";
    metadata.flags = PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    return metadata;
}

// Gives an image explicitly, so that the tests which use these options do not depend on whether
// the library was built with an x64 image of its own. The options only point at the global string,
// which outlives every test.
pel_shim_link_options image_options(uint32_t flags) {
    pel_shim_link_options options = PEL_SHIM_LINK_OPTIONS_INIT;
    options.flags = flags;
    options.image = image_bytes();
    // The string's length leaves out the terminating zero, so the file written from these options
    // compares equal to `image`.
    options.image_size = image.size();
    return options;
}

// A node_modules with the package `tool`, whose command `tool` is a script
// of node, and the package.json that pel_shim_link_tree reads.
fs::path tool_tree(const fs::path& directory) {
    // Returns the node_modules directory and not the directory it was given. No .bin is made here,
    // so one that exists after a call was made by that call.
    fs::path package = directory / "node_modules" / "tool";
    fs::create_directories(package);
    // The bin map names the same command and path as `tool_bins`, so linking the tree and linking
    // the given package lead to the same shim.
    put_file((package / "package.json").string(), R"({"name":"tool","bin":{"tool":"cli.js"}})");
    // The first line of the script is where a link learns the interpreter: neither the
    // package.json nor the bin entry names one, yet the records are expected to say "node".
    put_file((package / "cli.js").string(), "#!/usr/bin/env node\n");
    return directory / "node_modules";
}

// Stands at namespace scope because the package below stores only a pointer to it; a local array
// would be gone by the time the library reads the bins.
const pel_shim_bin tool_bins[] = {{"tool", "cli.js"}};

pel_shim_package tool_package() {
    pel_shim_package package = PEL_SHIM_PACKAGE_INIT;
    package.name = "tool";
    package.bins = tool_bins;
    package.bin_count = 1;
    return package;
}

// Each sized struct that a caller of the first header fills, given at the
// size of its first fields inside a buffer of markers: every call takes it,
// does what it does at the full size, and neither reads the markers (the
// larger struct of a newer header, whose unknown bytes would have to be
// zero) nor writes them. Every record is of the size the library filled.
TEST(Growth, TakesEachStructAtTheSizeOfItsFirstFieldsAndTouchesNothingPastIt) {
    // Encoded from metadata at its full size, this is the file the small struct is measured
    // against: an equal file shows that the fields past the small size were taken at their
    // defaults and no marker leaked in.
    const std::string node_file = encoded(node_metadata());
    struct Case {
        const char* name;
        // Runs the call with the struct of the case inside the markers and
        // checks what it gave; gives the first byte past the size that it
        // touched.
        std::function<long(const fs::path& scratch)> run;
    };
    // Makes the check for both calls that fill a result. They share every expectation but one:
    // only an explanation gives a command line, while decoding leaves it NULL.
    auto result_case = [&](bool explain) {
        // `explain` is captured by copy because the returned function outlives this call and its
        // parameter. node_file is captured by reference, which holds since it lives as long as the
        // test.
        return [&, explain](const fs::path&) {
            pel_shim_result full = PEL_SHIM_RESULT_INIT;
            InMarkers<pel_shim_result> result(full, result_first);
            const auto* bytes = reinterpret_cast<const unsigned char*>(node_file.data());
            pel_shim_status status =
                explain ? pel_shim_explain(bytes, node_file.size(),
                                           "C:\\p\\node_modules\\.bin\\tool.exe", "tool -v",
                                           result.get(), nullptr)
                        : pel_shim_decode(bytes, node_file.size(), result.get(), nullptr);
            EXPECT_EQ(status, PEL_SHIM_OK);
            // The size still has to be the caller's afterwards. Had the library put its own larger
            // size there, later calls with this result, the free below among them, would believe
            // that the markers are fields.
            EXPECT_EQ(result.get()->size, result_first);
            EXPECT_TRUE(result.get()->decoded);
            EXPECT_FALSE(result.get()->failed);
            EXPECT_EQ(copied(result.get()->target), "tool\\cli.js");
            EXPECT_EQ(copied(result.get()->interpreter), "node");
            // Trace of the explained case: the shim lies in C:\p\node_modules\.bin, so the target
            // tool\cli.js is taken from the directory above .bin and put in quotes. The
            // interpreter goes before it, and of "tool -v" the first word is dropped and -v passed
            // on.
            EXPECT_EQ(copied(result.get()->command_line),
                      explain ? std::optional<std::string>(
                                    "node \"C:\\p\\node_modules\\tool\\cli.js\" -v")
                              : std::nullopt);
            // The free runs before the markers are examined, so a write past the size made by
            // pel_shim_result_free is found as well as one made by the call itself.
            pel_shim_result_free(result.get());
            EXPECT_EQ(result.get()->target, nullptr);
            return result.first_touched();
        };
    };
    // One entry for each pairing of a struct and a call that takes it, since each call reads its
    // structs on its own path. A new call or sized struct needs an entry here to be held to the
    // growth rule.
    const Case cases[] = {
        {"the metadata, encoded",
         [&](const fs::path&) {
             InMarkers<pel_shim_metadata> metadata(node_metadata(), metadata_first);
             unsigned char* bytes = nullptr;
             size_t size = 0;
             EXPECT_EQ(pel_shim_encode(metadata.get(), &bytes, &size, nullptr), PEL_SHIM_OK);
             // The string is built with the size the call gave, so the whole file is compared,
             // whatever bytes it holds.
             EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), node_file);
             pel_shim_free(bytes);
             return metadata.first_touched();
         }},
        {"the metadata, placed",
         [&](const fs::path& scratch) {
             InMarkers<pel_shim_metadata> metadata(node_metadata(), metadata_first);
             pel_shim_link_options options = image_options(0);
             Records records;
             // The temporary path lives until the end of the full expression, so its c_str() is
             // valid throughout the call. The .bin directory does not exist yet, so the placement
             // also has to create it.
             EXPECT_EQ(pel_shim_place((scratch / ".bin").c_str(), "tool", metadata.get(), &options,
                                      keep, &records, nullptr),
                       PEL_SHIM_OK);
             EXPECT_EQ(records.outcomes, std::vector<std::string>{"linked"});
             // A placement writes two files: the image as tool.exe and the encoded metadata as
             // tool.pelx beside it. The second shows what the library made of the small struct, so
             // it is the one compared here.
             EXPECT_EQ(file_bytes((scratch / ".bin/tool.pelx").string()), node_file);
             return metadata.first_touched();
         }},
        {"the result, decoded", result_case(false)},
        {"the result, explained", result_case(true)},
        {"the options, placing",
         [&](const fs::path& scratch) {
             InMarkers<pel_shim_link_options> options(image_options(0), options_first);
             pel_shim_metadata metadata = node_metadata();
             Records records;
             EXPECT_EQ(pel_shim_place((scratch / ".bin").c_str(), "tool", &metadata, options.get(),
                                      keep, &records, nullptr),
                       PEL_SHIM_OK);
             EXPECT_EQ(records.outcomes, std::vector<std::string>{"linked"});
             EXPECT_EQ(file_bytes((scratch / ".bin/tool.exe").string()), image);
             return options.first_touched();
         }},
        {"the options, removing",
         [&](const fs::path& scratch) {
             fs::create_directories(scratch / ".bin");
             // A removal needs something to remove: a tool.exe with the bytes of the image that
             // the options give. The record then says "pruned".
             put_file((scratch / ".bin/tool.exe").string(), image);
             InMarkers<pel_shim_link_options> options(image_options(0), options_first);
             Records records;
             EXPECT_EQ(pel_shim_remove((scratch / ".bin").c_str(), "tool", options.get(), keep,
                                       &records, nullptr),
                       PEL_SHIM_OK);
             EXPECT_EQ(records.outcomes, std::vector<std::string>{"pruned"});
             return options.first_touched();
         }},
        {"the options, linking a tree",
         [&](const fs::path& scratch) {
             fs::path node_modules = tool_tree(scratch);
             InMarkers<pel_shim_link_options> options(image_options(0), options_first);
             Records records;
             EXPECT_EQ(
                 pel_shim_link_tree(node_modules.c_str(), options.get(), keep, &records, nullptr),
                 PEL_SHIM_OK);
             EXPECT_EQ(records.outcomes, std::vector<std::string>{"linked"});
             EXPECT_EQ(file_bytes((node_modules / ".bin/tool.exe").string()), image);
             return options.first_touched();
         }},
        {"the options and the package, linking packages",
         [&](const fs::path& scratch) {
             fs::path node_modules = tool_tree(scratch);
             InMarkers<pel_shim_link_options> options(image_options(0), options_first);
             InMarkers<pel_shim_package> package(tool_package(), package_first);
             const pel_shim_package* packages[] = {package.get()};
             Records records;
             EXPECT_EQ(pel_shim_link_packages(node_modules.c_str(), packages, 1, options.get(),
                                              keep, &records, nullptr),
                       PEL_SHIM_OK);
             EXPECT_EQ(records.outcomes, std::vector<std::string>{"linked"});
             EXPECT_EQ(records.interpreters, std::vector<std::optional<std::string>>{"node"});
             // Two structs are under test but only one number can be returned. The options come
             // first and the package is reported only where they are untouched, so -1 means that
             // neither buffer was written past its size.
             long options_touched = options.first_touched();
             return options_touched != -1 ? options_touched : package.first_touched();
         }},
    };
    // Each case runs in a scratch directory of its own, so that the shims one case places cannot
    // turn another's "linked" into a different outcome.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        EXPECT_EQ(c.run(scratch.path), -1) << "a byte past the caller's size was written";
    }

    // A record is as large as the library's struct, and says so.
    TempDir scratch;
    pel_shim_link_options options = image_options(0);
    pel_shim_metadata metadata = node_metadata();
    Records records;
    ASSERT_EQ(pel_shim_place((scratch.path / ".bin").c_str(), "tool", &metadata, &options, keep,
                             &records, nullptr),
              PEL_SHIM_OK);
    // One placement gives exactly one record, so the comparison checks the count and the size
    // together. It is sizeof here because the test is compiled against the header of the library
    // it runs with.
    EXPECT_EQ(records.sizes, std::vector<size_t>{sizeof(pel_shim_record)});
}

// A caller of a newer header gives a struct larger than the library knows:
// taken where every byte past it is zero, as the newer INIT leaves a field
// the caller does not set; refused, naming the first byte that is not, and
// with nothing written, where one is set.
TEST(Growth, TakesALargerStructWhereTheBytesItDoesNotKnowAreZero) {
    const std::string node_file = encoded(node_metadata());
    // Points into node_file, which must stay unchanged while the cases run.
    const auto* file = reinterpret_cast<const unsigned char*>(node_file.data());
    struct Case {
        const char* name;
        // `known` and `what` exist to build the expected message: the first gives the byte
        // numbers, the second the library's wording for the argument, which can differ from the
        // case's name, as "a package" does.
        size_t known;  // sizeof the struct the library knows
        const char* what;
        // Runs the call with the larger struct whose byte `set` (0: none)
        // past the library's struct is not zero; gives the status and the
        // message.
        std::function<std::pair<pel_shim_status, std::string>(const fs::path&, size_t set)> run;
    };
    // The struct of the case in a buffer of zeros, `room_past` bytes larger.
    auto larger = [](auto value, size_t set) {
        using Struct = decltype(value);
        // The claimed size covers the whole buffer, so all 64 bytes past the struct count as
        // fields of a newer header. They start as markers and have to be zeroed, or the library
        // would refuse the struct even where no byte is meant to be set.
        InMarkers<Struct> given(value, sizeof(Struct) + room_past);
        std::memset(given.bytes + sizeof(Struct), 0, room_past);
        // `set` counts from the end of the known struct, and 0 is kept for "no byte", so the
        // smallest offset a case can set is 1.
        if (set != 0) given.bytes[sizeof(Struct) + set] = 1;
        return given;
    };
    // Placing serves two cases, the metadata and the options, which differ only in which of the
    // two is the larger struct. It passes no callback, since these cases look at the status and
    // the message alone.
    auto place_with = [](const fs::path& scratch, pel_shim_metadata* metadata,
                         pel_shim_link_options* options) {
        char* message = nullptr;
        pel_shim_status status = pel_shim_place((scratch / ".bin").c_str(), "tool", metadata,
                                                options, nullptr, nullptr, &message);
        return std::make_pair(status, taken(message));
    };
    const Case cases[] = {
        {"the metadata", sizeof(pel_shim_metadata), "the metadata",
         [&](const fs::path& scratch, size_t set) {
             auto metadata = larger(node_metadata(), set);
             pel_shim_link_options options = image_options(0);
             return place_with(scratch, metadata.get(), &options);
         }},
        {"the result", sizeof(pel_shim_result), "the result",
         [&](const fs::path&, size_t set) {
             pel_shim_result full = PEL_SHIM_RESULT_INIT;
             auto result = larger(full, set);
             char* message = nullptr;
             pel_shim_status status =
                 pel_shim_decode(file, node_file.size(), result.get(), &message);
             if (status == PEL_SHIM_OK) {
                 EXPECT_EQ(copied(result.get()->interpreter), "node");
                 // What the library does not know it leaves as it was.
                 EXPECT_EQ(result.first_touched(), -1);
             }
             // Runs after a refusal too, where the result is still as it was initialised, so the
             // free has to accept both states.
             pel_shim_result_free(result.get());
             return std::make_pair(status, taken(message));
         }},
        {"the options", sizeof(pel_shim_link_options), "the options",
         [&](const fs::path& scratch, size_t set) {
             auto options = larger(image_options(0), set);
             pel_shim_metadata metadata = node_metadata();
             return place_with(scratch, &metadata, options.get());
         }},
        {"the package", sizeof(pel_shim_package), "a package",
         [&](const fs::path& scratch, size_t set) {
             fs::path node_modules = tool_tree(scratch);
             auto package = larger(tool_package(), set);
             const pel_shim_package* packages[] = {package.get()};
             pel_shim_link_options options = image_options(0);
             char* message = nullptr;
             pel_shim_status status = pel_shim_link_packages(node_modules.c_str(), packages, 1,
                                                             &options, nullptr, nullptr, &message);
             return std::make_pair(status, taken(message));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TempDir scratch;
            auto [status, message] = c.run(scratch.path, 0);
            EXPECT_EQ(status, PEL_SHIM_OK) << message;
        }
        // An early byte, the last byte of the first eight and the last byte of the struct:
        // together they show that the whole tail is examined and not just its start.
        for (size_t set : {size_t{1}, size_t{7}, room_past - 1}) {
            SCOPED_TRACE(set);
            TempDir scratch;
            auto [status, message] = c.run(scratch.path, set);
            EXPECT_EQ(status, PEL_SHIM_INVALID_ARGUMENT);
            // With a struct of 32 known bytes and `set` at 7, the message has to say that byte 39
            // is not zero and that the library knows the first 32. The number counts from the
            // start of the struct, not from the start of the unknown part.
            EXPECT_EQ(message, "byte " + std::to_string(c.known + set) + " of " + c.what +
                                   " is not zero: this library knows the first " +
                                   std::to_string(c.known) +
                                   " bytes of it, and a field of a newer header only at its "
                                   "default");
            // Both places are checked because a placement writes to .bin in the directory it is
            // given, while a link writes to .bin inside node_modules.
            EXPECT_FALSE(fs::exists(scratch.path / ".bin"));
            EXPECT_FALSE(fs::exists(scratch.path / "node_modules/.bin"));
        }
    }
}

// What a call cannot use, call by call: each bad input gives the status the
// header lists for it, with a message that names the argument, and every
// status a call gives is one of its list.
TEST(Statuses, EachCallGivesOnlyWhatTheHeaderListsForIt) {
    // The statuses are built up from a common set: linking adds PEL_SHIM_NOT_LINKABLE, for a
    // node_modules that is no directory, and a removal drops PEL_SHIM_NO_IMAGE, since it succeeds
    // without any image.
    const std::set<pel_shim_status> link_statuses = {
        PEL_SHIM_OK,       PEL_SHIM_NOT_LINKED,       PEL_SHIM_WRITE_FAILED,
        PEL_SHIM_NO_IMAGE, PEL_SHIM_INVALID_ARGUMENT, PEL_SHIM_OUT_OF_MEMORY};
    std::set<pel_shim_status> linking_statuses = link_statuses;
    linking_statuses.insert(PEL_SHIM_NOT_LINKABLE);
    std::set<pel_shim_status> removal_statuses = link_statuses;
    removal_statuses.erase(PEL_SHIM_NO_IMAGE);
    // The keys must match those of `calls` below: a row's call is looked up in both maps with
    // at(), which throws for a name that is absent.
    const std::map<std::string, std::set<pel_shim_status>> lists = {
        {"encode",
         {PEL_SHIM_OK, PEL_SHIM_REFUSED, PEL_SHIM_INVALID_ARGUMENT, PEL_SHIM_OUT_OF_MEMORY}},
        {"decode", {PEL_SHIM_OK, PEL_SHIM_INVALID_ARGUMENT, PEL_SHIM_OUT_OF_MEMORY}},
        {"explain", {PEL_SHIM_OK, PEL_SHIM_INVALID_ARGUMENT, PEL_SHIM_OUT_OF_MEMORY}},
        {"image", {PEL_SHIM_OK, PEL_SHIM_NO_IMAGE, PEL_SHIM_INVALID_ARGUMENT}},
        {"place", link_statuses},
        {"remove", removal_statuses},
        {"link_packages", linking_statuses},
        {"link_tree", linking_statuses},
    };

    TempDir scratch;
    // The byte 0xFF occurs nowhere in valid UTF-8. The literal is split because a hex escape takes
    // in every hex digit that follows, so an unsplit "\xffb" would be read as one escape that runs
    // into the b. This string and those below are captured by reference in the rows, so they must
    // outlive the loop that runs them.
    const std::string not_utf8 =
        "a\xff"
        "b";
    const std::string file_path = (scratch.path / "a-file").string();
    put_file(file_path, "");
    // The parent of this path is a regular file, so no directory can be made or opened there. That
    // brings about a real failure of the file system without relying on permissions.
    const std::string under_a_file = file_path + "/.bin";
    const std::string missing = (scratch.path / "missing").string();
    // The two sides of the limit. Each 'a' is one byte in UTF-8 and one unit in UTF-16, so the
    // string's length is also its number of units: 32767 must pass and 32768 must be refused.
    const std::string longest(32767, 'a'), too_long(32768, 'a');
    const std::string longer_than_read(PEL_SHIM_METADATA_READ_LIMIT + 1, '\0');
    const unsigned char* no_bytes = nullptr;
    size_t no_size = 0;
    // Whether the x64 image is carried depends on the build, so the rows that rely on it take
    // their expected status from this answer instead of fixing one.
    const bool carries_x64 =
        pel_shim_image(PEL_SHIM_MACHINE_X64, &no_bytes, &no_size) == PEL_SHIM_OK;

    // Every argument of every call, each valid as it starts; a row changes
    // one of them.
    struct Inputs {
        pel_shim_metadata metadata = node_metadata();
        pel_shim_result result = PEL_SHIM_RESULT_INIT;
        pel_shim_link_options options = image_options(0);
        pel_shim_package package = tool_package();
        pel_shim_bin bin_entry = {"tool", "cli.js"};
        std::string file = encoded(node_metadata());
        // These stand for pointers to hand over as NULL. The arguments are addresses of members of
        // this struct, which a row could not change directly, so it sets a flag and the small
        // functions below turn that into nullptr.
        bool no_metadata = false, no_result = false, no_options = false, no_package = false,
             no_packages = false, no_bins = false, no_bytes = false, no_bytes_out = false,
             no_size_out = false, no_callback = false;
        // Both directories stay NULL until the loop fills in the paths made for the row; the
        // defaults here cannot know them.
        const char* bin = nullptr;
        const char* node_modules = nullptr;
        const char* name = "tool";
        const char* image_path = "C:\\p\\node_modules\\.bin\\tool.exe";
        const char* command_line = "tool -v";
        int machine = PEL_SHIM_MACHINE_X64;
    };
    // Shared by all rows without being cleared, because this test judges only statuses, messages
    // and what was written to disk.
    Records records;
    auto callback = [&](Inputs& in) { return in.no_callback ? nullptr : keep; };
    auto options = [](Inputs& in) { return in.no_options ? nullptr : &in.options; };
    auto metadata = [](Inputs& in) { return in.no_metadata ? nullptr : &in.metadata; };
    auto file_bytes_of = [](Inputs& in) {
        // Only the pointer turns NULL; the size passed beside it still comes from in.file. That is
        // why the row for NULL with no bytes has to clear the file as well.
        return in.no_bytes ? nullptr : reinterpret_cast<const unsigned char*>(in.file.data());
    };
    auto result = [](Inputs& in) { return in.no_result ? nullptr : &in.result; };
    using Run = std::function<pel_shim_status(Inputs&, char**)>;
    const std::map<std::string, Run> calls = {
        {"encode",
         [&](Inputs& in, char** message) {
             unsigned char* bytes = nullptr;
             size_t size = 0;
             pel_shim_status status =
                 pel_shim_encode(metadata(in), in.no_bytes_out ? nullptr : &bytes,
                                 in.no_size_out ? nullptr : &size, message);
             // A call that fails must not leave the caller with an address to free or a size to
             // trust. In the rows that withhold one of the two outputs, the local variable simply
             // keeps its initial value, so the check holds there as well.
             if (status != PEL_SHIM_OK) {
                 EXPECT_EQ(bytes, nullptr);
                 EXPECT_EQ(size, 0u);
             }
             pel_shim_free(bytes);
             return status;
         }},
        {"decode",
         [&](Inputs& in, char** message) {
             pel_shim_status status =
                 pel_shim_decode(file_bytes_of(in), in.file.size(), result(in), message);
             // Frees the result in Inputs directly and not through result(in), so the row with a
             // NULL result frees a result that no call has filled. It runs after refusals too.
             pel_shim_result_free(&in.result);
             return status;
         }},
        {"explain",
         [&](Inputs& in, char** message) {
             pel_shim_status status =
                 pel_shim_explain(file_bytes_of(in), in.file.size(), in.image_path, in.command_line,
                                  result(in), message);
             pel_shim_result_free(&in.result);
             return status;
         }},
        {"image",
         [&](Inputs& in, char**) {
             // The image's bytes are only lent by the library, so unlike the encoded bytes they
             // are not freed. The call has no message argument either, so the message stays NULL
             // and the rows expect "".
             const unsigned char* bytes = nullptr;
             size_t size = 0;
             pel_shim_status status = pel_shim_image(in.machine, in.no_bytes_out ? nullptr : &bytes,
                                                     in.no_size_out ? nullptr : &size);
             if (status != PEL_SHIM_OK) {
                 EXPECT_EQ(bytes, nullptr);
             }
             return status;
         }},
        {"place",
         [&](Inputs& in, char** message) {
             return pel_shim_place(in.bin, in.name, metadata(in), options(in), callback(in),
                                   &records, message);
         }},
        {"remove",
         [&](Inputs& in, char** message) {
             return pel_shim_remove(in.bin, in.name, options(in), callback(in), &records, message);
         }},
        {"link_packages",
         [&](Inputs& in, char** message) {
             // The bins are pointed at this row's own entry here, after the row's change was made;
             // otherwise a changed name or path in bin_entry would never reach the library.
             // bin_count stays 1, so no_bins gives NULL together with a count that claims an
             // entry.
             in.package.bins = in.no_bins ? nullptr : &in.bin_entry;
             // Two different faults can be asked for: a NULL array of packages, and an array whose
             // single element is NULL. The count passed is 1 in both, so neither passes as an
             // empty list.
             const pel_shim_package* packages[] = {in.no_package ? nullptr : &in.package};
             return pel_shim_link_packages(in.node_modules, in.no_packages ? nullptr : packages, 1,
                                           options(in), callback(in), &records, message);
         }},
        {"link_tree",
         [&](Inputs& in, char** message) {
             return pel_shim_link_tree(in.node_modules, options(in), callback(in), &records,
                                       message);
         }},
    };

    using Change = std::function<void(Inputs&)>;
    struct Row {
        std::string call, name;
        Change change;
        pel_shim_status status;
        std::string message;  // what the call says; "" for nothing (the image has no message)
    };
    std::vector<Row> rows;
    // Adds one row; nothing is called until the loop at the end. The message is compared exactly,
    // so leaving it out is itself an expectation: the call must give no message.
    auto add = [&](std::string call, std::string name, Change change, pel_shim_status status,
                   std::string message = "") {
        rows.push_back(
            {std::move(call), std::move(name), std::move(change), status, std::move(message)});
    };
    const pel_shim_status invalid = PEL_SHIM_INVALID_ARGUMENT;
    auto nothing = [](Inputs&) {};
    auto not_given = [](const std::string& what) { return what + " is not given"; };
    auto not_utf8_in = [](const std::string& what) { return what + " is not UTF-8"; };
    // Takes the first size accepted and words the refusal of the one below it. For a first size of
    // 40 the text says that the size, 39, is below 40. The rows that use it must therefore give
    // exactly first - 1.
    auto below = [](const std::string& what, size_t first) {
        return "the size of " + what + ", " + std::to_string(first - 1) + ", is below " +
               std::to_string(first) + ", the end of its fields of ABI 1";
    };

    // The metadata, of an encoding and a placement.
    for (const char* call : {"encode", "place"}) {
        add(
            call, "metadata NULL", [](Inputs& in) { in.no_metadata = true; }, invalid,
            not_given("the metadata"));
        add(
            call, "the metadata's size too small",
            [](Inputs& in) { in.metadata.size = metadata_first - 1; }, invalid,
            below("the metadata", metadata_first));
        add(
            call, "the target NULL", [](Inputs& in) { in.metadata.target = nullptr; }, invalid,
            not_given("the metadata's target"));
        add(
            call, "the target not UTF-8",
            [&](Inputs& in) { in.metadata.target = not_utf8.c_str(); }, invalid,
            not_utf8_in("the metadata's target"));
        add(
            call, "the interpreter not UTF-8",
            [&](Inputs& in) { in.metadata.interpreter = not_utf8.c_str(); }, invalid,
            not_utf8_in("the metadata's interpreter"));
        // The flag and the pointer contradict each other here. The opposite mismatch, an
        // interpreter without the flag, is accepted, and encoding sets the flag itself.
        add(
            call, "has_interpreter without an interpreter",
            [](Inputs& in) {
                in.metadata.interpreter = nullptr;
                in.metadata.flags = PEL_SHIM_FLAG_HAS_INTERPRETER;
            },
            invalid, "the metadata's flags say it has an interpreter, and none is given");
        // Bits 4 to 31 make 28 rows for each of the two calls. A new metadata flag at bit 4 makes
        // the first of them fail, and the start of the loop then has to move up. The shift is made
        // on an unsigned 1 so that bit 31 is well defined.
        for (unsigned bit = 4; bit < 32; ++bit) {
            add(
                call, "the metadata's unknown flag 1<<" + std::to_string(bit),
                [bit](Inputs& in) { in.metadata.flags |= 1u << bit; }, invalid,
                "the metadata's flags hold unknown bits");
        }
    }
    add(
        "encode", "bytes NULL", [](Inputs& in) { in.no_bytes_out = true; }, invalid,
        not_given("where the bytes go"));
    add(
        "encode", "bytes_size NULL", [](Inputs& in) { in.no_size_out = true; }, invalid,
        not_given("where the bytes go"));
    // The arguments are all usable here and only the content cannot be written, so the status is
    // PEL_SHIM_REFUSED and not PEL_SHIM_INVALID_ARGUMENT.
    add(
        "encode", "a quote in the target", [](Inputs& in) { in.metadata.target = "a\"b"; },
        PEL_SHIM_REFUSED,
        "the target holds a double quote; the shim puts the target between double quotes, so "
        "the child would read the path as ending there");
    add("encode", "the metadata as it is", nothing, PEL_SHIM_OK);

    // Decoding and explaining.
    for (const char* call : {"decode", "explain"}) {
        add(
            call, "result NULL", [](Inputs& in) { in.no_result = true; }, invalid,
            not_given("the result"));
        add(
            call, "the result's size too small",
            [](Inputs& in) { in.result.size = result_first - 1; }, invalid,
            below("the result", result_first));
        add(
            call, "bytes NULL with a size", [](Inputs& in) { in.no_bytes = true; }, invalid,
            not_given("the bytes"));
        // A NULL pointer is a fault only when the size claims bytes behind it; with a size of zero
        // it is an empty file. The status is still PEL_SHIM_OK, as it speaks of the call and not
        // of whether the file could be decoded.
        add(
            call, "bytes NULL with none",
            [](Inputs& in) {
                in.no_bytes = true;
                in.file.clear();
            },
            PEL_SHIM_OK);
        add(
            call, "more than the read limit", [&](Inputs& in) { in.file = longer_than_read; },
            invalid, "the shim reads no more than 65540 bytes of its file; give those");
        add(call, "the file as it is", nothing, PEL_SHIM_OK);
    }
    add(
        "explain", "image_path NULL", [](Inputs& in) { in.image_path = nullptr; }, invalid,
        not_given("the image path"));
    // An empty path is treated like a missing one, down to the same message. The command line
    // differs: it may be NULL, as a row below shows.
    add(
        "explain", "image_path empty", [](Inputs& in) { in.image_path = ""; }, invalid,
        not_given("the image path"));
    add(
        "explain", "image_path not UTF-8", [&](Inputs& in) { in.image_path = not_utf8.c_str(); },
        invalid, not_utf8_in("the image path"));
    add(
        "explain", "command_line not UTF-8",
        [&](Inputs& in) { in.command_line = not_utf8.c_str(); }, invalid,
        not_utf8_in("the command line"));
    add(
        "explain", "command_line NULL", [](Inputs& in) { in.command_line = nullptr; }, PEL_SHIM_OK);
    const std::string windows_takes =
        "a path or command line of Windows holds at most 32767 UTF-16 units";
    add(
        "explain", "image_path longer than Windows takes",
        [&](Inputs& in) { in.image_path = too_long.c_str(); }, invalid, windows_takes);
    add(
        "explain", "command_line longer than Windows takes",
        [&](Inputs& in) { in.command_line = too_long.c_str(); }, invalid, windows_takes);
    add(
        "explain", "image_path as long as Windows takes",
        [&](Inputs& in) { in.image_path = longest.c_str(); }, PEL_SHIM_OK);

    // The image, which says nothing more.
    add(
        "image", "bytes NULL", [](Inputs& in) { in.no_bytes_out = true; }, invalid);
    add(
        "image", "bytes_size NULL", [](Inputs& in) { in.no_size_out = true; }, invalid);
    // The values next to the valid ones on both sides and the two ends of int, so the machine has
    // to be checked from below and from above before it is used to choose an image.
    for (int machine : {-1, 2, INT_MAX, INT_MIN}) {
        add(
            "image", "the machine " + std::to_string(machine),
            [machine](Inputs& in) { in.machine = machine; }, invalid);
    }
    add("image", "x64", nothing, carries_x64 ? PEL_SHIM_OK : PEL_SHIM_NO_IMAGE);

    // What every placement, removal and link takes.
    for (std::string call : {"place", "remove", "link_packages", "link_tree"}) {
        // Two calls take the directory of shims itself and two take a node_modules directory. This
        // decides which field of Inputs a row changes and which of the two names the message must
        // use.
        bool in_bin = call == "place" || call == "remove";
        std::string what = in_bin ? "the directory of shims" : "the node_modules directory";
        auto directory = [in_bin](const char* given) {
            // The conditional gives the chosen field itself and not a copy, as both have the same
            // type, so the assignment reaches Inputs. `given` is a bare pointer used only when the
            // rows run, so it must point at a literal or at a string that lives that long.
            return [in_bin, given](Inputs& in) { (in_bin ? in.bin : in.node_modules) = given; };
        };
        add(call, "the directory NULL", directory(nullptr), invalid, not_given(what));
        add(call, "the directory empty", directory(""), invalid, not_given(what));
        add(call, "the directory not UTF-8", directory(not_utf8.c_str()), invalid,
            not_utf8_in(what));
        add(
            call, "the options' size too small",
            [](Inputs& in) { in.options.size = options_first - 1; }, invalid,
            below("the options", options_first));
        // Bits 7 to 31 give 25 rows for each of the four calls. As with the metadata's flags, a
        // new option flag at bit 7 has to move the start of this loop.
        for (unsigned bit = 7; bit < 32; ++bit) {
            add(
                call, "the options' unknown flag 1<<" + std::to_string(bit),
                [bit](Inputs& in) { in.options.flags |= 1u << bit; }, invalid,
                "the options hold unknown flags");
        }
        for (int machine : {-1, 2, INT_MAX}) {
            add(
                call, "the options' machine " + std::to_string(machine),
                [machine](Inputs& in) {
                    // The image is taken away so that the options rely on the machine to name one.
                    // The expected status is the same in every build and for a removal too: an
                    // unknown machine is an invalid argument, not a missing image.
                    in.options.image = nullptr;
                    in.options.machine = machine;
                },
                invalid, "the options' machine is unknown");
        }
        add(
            call, "callback NULL", [](Inputs& in) { in.no_callback = true; }, PEL_SHIM_OK);
        // A removal is left out because it has no image to write. A size of 1 leaves just the
        // first letter of the image, too little to be taken for a Windows program.
        if (call != "remove") {
            add(
                call, "an image that is no Windows program",
                [](Inputs& in) { in.options.image_size = 1; }, invalid,
                "the image given is not a Windows program");
        }
        // The defaults: the x64 image carried, where this build has it.
        bool without_image = !carries_x64 && call != "remove";
        // Without options the placing and linking calls fall back on the x64 image the library
        // carries, so their outcome depends on the build. A removal succeeds either way.
        add(
            call, "options NULL", [](Inputs& in) { in.no_options = true; },
            without_image ? PEL_SHIM_NO_IMAGE : PEL_SHIM_OK,
            without_image ? "this library was built without the x64 shim image; give one in the "
                            "options' image"
                          : "");
    }
    for (std::string call : {"place", "remove"}) {
        // Recursion and a global prefix are refused with this same sentence, in which only the
        // verb changes with the call. Both options concern the linking of whole trees, while these
        // two calls work on a single directory.
        const std::string one_directory = std::string("a command is ") +
                                          (call == "place" ? "placed in" : "removed from") +
                                          " the directory given: no recursion, no global prefix";
        add(
            call, "name NULL", [](Inputs& in) { in.name = nullptr; }, invalid,
            not_given("the command name"));
        add(
            call, "name not UTF-8", [&](Inputs& in) { in.name = not_utf8.c_str(); }, invalid,
            not_utf8_in("the command name"));
        add(
            call, "recursion", [](Inputs& in) { in.options.flags = PEL_SHIM_LINK_RECURSIVE; },
            invalid, one_directory);
        add(
            call, "a global prefix", [&](Inputs& in) { in.options.global_prefix = "/"; }, invalid,
            one_directory);
        // "con" is a device name reserved by Windows, so it cannot serve as a command. With the
        // strict flag the refused name shows in the status of the call, and no message goes with
        // it.
        add(
            call, "a refused name, strict",
            [](Inputs& in) {
                in.name = "con";
                in.options.flags = PEL_SHIM_LINK_STRICT;
            },
            PEL_SHIM_NOT_LINKED);
    }
    add(
        "place", "a directory below a file", [&](Inputs& in) { in.bin = under_a_file.c_str(); },
        PEL_SHIM_WRITE_FAILED);
    add(
        "remove", "a directory below a file", [&](Inputs& in) { in.bin = under_a_file.c_str(); },
        PEL_SHIM_WRITE_FAILED);
    for (const char* call : {"link_packages", "link_tree"}) {
        // The argument itself is well formed but leads to no directory, so the status is
        // PEL_SHIM_NOT_LINKABLE and not the one for invalid arguments. The message opens with the
        // path as it was given.
        add(
            call, "a missing node_modules", [&](Inputs& in) { in.node_modules = missing.c_str(); },
            PEL_SHIM_NOT_LINKABLE, missing + " is no directory");
        add(
            call, "the global prefix not UTF-8",
            [&](Inputs& in) { in.options.global_prefix = not_utf8.c_str(); }, invalid,
            not_utf8_in("the options' global prefix"));
    }
    // The same flag that link_packages refuses in the next row is accepted here: a tree can be
    // searched for further node_modules directories, whereas the packages handed in belong to one.
    add(
        "link_tree", "recursion", [](Inputs& in) { in.options.flags = PEL_SHIM_LINK_RECURSIVE; },
        PEL_SHIM_OK);
    add(
        "link_packages", "recursion",
        [](Inputs& in) { in.options.flags = PEL_SHIM_LINK_RECURSIVE; }, invalid,
        "the packages given are those of one node_modules: no recursion");
    add(
        "link_packages", "packages NULL", [](Inputs& in) { in.no_packages = true; }, invalid,
        not_given("the packages"));
    add(
        "link_packages", "a package NULL", [](Inputs& in) { in.no_package = true; }, invalid,
        not_given("a package"));
    add(
        "link_packages", "the package's size too small",
        [](Inputs& in) { in.package.size = package_first - 1; }, invalid,
        below("a package", package_first));
    add(
        "link_packages", "the package's name NULL", [](Inputs& in) { in.package.name = nullptr; },
        invalid, not_given("a package's name"));
    add(
        "link_packages", "the package's name not UTF-8",
        [&](Inputs& in) { in.package.name = not_utf8.c_str(); }, invalid,
        not_utf8_in("a package's name"));
    add(
        "link_packages", "bins NULL", [](Inputs& in) { in.no_bins = true; }, invalid,
        not_given("a package's bins"));
    add(
        "link_packages", "a bin's name NULL", [](Inputs& in) { in.bin_entry.name = nullptr; },
        invalid, not_given("a bin's name and path"));
    add(
        "link_packages", "a bin's path NULL", [](Inputs& in) { in.bin_entry.path = nullptr; },
        invalid, not_given("a bin's name and path"));
    add(
        "link_packages", "a bin's name not UTF-8",
        [&](Inputs& in) { in.bin_entry.name = not_utf8.c_str(); }, invalid,
        not_utf8_in("a bin's name"));
    add(
        "link_packages", "a bin's path not UTF-8",
        [&](Inputs& in) { in.bin_entry.path = not_utf8.c_str(); }, invalid,
        not_utf8_in("a bin's path"));
    add(
        "link_packages", "the package's bin directory not UTF-8",
        [&](Inputs& in) { in.package.bin_directory = not_utf8.c_str(); }, invalid,
        not_utf8_in("a package's bin directory"));
    add("link_packages", "the package as it is", nothing, PEL_SHIM_OK);

    // The index names the row's directory, so a path seen in a failure leads back to the position
    // of the row in `rows`.
    size_t row_at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call + ": " + row.name);
        // A tree and a .bin of the row's own, so that no row sees another's.
        fs::path own = scratch.path / std::to_string(row_at++);
        // Both strings are kept in variables because Inputs stores only their c_str() pointers,
        // which must be valid until the call has returned. The .bin path is not created here, so
        // the check at the end can tell whether the call wrote there.
        std::string node_modules = tool_tree(own).string(), bin = (own / ".bin").string();
        Inputs inputs;
        inputs.bin = bin.c_str();
        inputs.node_modules = node_modules.c_str();
        // The change comes after the paths are filled in, since some rows replace a path by NULL,
        // by an empty text or by one that cannot be used; the other way round, their change would
        // be overwritten.
        row.change(inputs);
        char* message = nullptr;
        pel_shim_status status = calls.at(row.call)(inputs, &message);
        std::string said = taken(message);
        EXPECT_EQ(status, row.status) << said;
        // Not the same check as the one above: it also catches a row whose own expected status is
        // absent from the list for its call, which the first comparison would let pass.
        EXPECT_TRUE(lists.at(row.call).contains(status)) << pel_shim_status_name(status);
        EXPECT_EQ(said, row.message);
        // What is refused writes nothing.
        if (status == PEL_SHIM_INVALID_ARGUMENT) {
            EXPECT_FALSE(fs::exists(own / ".bin"));
            EXPECT_FALSE(fs::exists(own / "node_modules/.bin"));
        }
    }
}

// One spelling of the bin metadata's fields: what encode takes, decode and
// explain give back, and a placement's and a link's records give, for every
// kind of metadata the writer takes. pelx link --json gives the file's own
// text of the interpreter, with the writer's space after it.
TEST(Spelling, EveryStructSpellsTheFieldsAsEncodeTakesThem) {
    struct Case {
        const char* name;
        const char* target;
        const char* interpreter;
        uint32_t flags;
    };
    // Where a text holds bytes beyond ASCII, a literal is split after the escape if the next
    // letters are hex digits: the d and e of the last interpreter would otherwise be read as part
    // of the escape. The interpreter that ends in a space must come back with that space.
    const Case cases[] = {
        {"node", "tool\\cli.js", "node", PEL_SHIM_FLAG_INTERPRETER_IS_NODE},
        {"node with a flag of its own", "tool\\cli.js", "node --inspect",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE},
        {"pel itself", "tool\\run.js", "pel", PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME},
        {"node and pel both", "tool\\run.js", "node",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE | PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME},
        {"has_interpreter given", "tool\\cli.js", "node",
         PEL_SHIM_FLAG_HAS_INTERPRETER | PEL_SHIM_FLAG_INTERPRETER_IS_NODE},
        {"another interpreter", "tool\\a.py", "python3", 0},
        {"an interpreter in quotes with a space", "tool\\a.py", "\"C:\\Program Files\\py.exe\"", 0},
        {"an interpreter ending in a space", "tool\\cli.js", "node ",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE},
        {"a program run directly", "tool\\bin\\tool.exe", nullptr, 0},
        {"a batch file run directly", "tool\\run.cmd", nullptr, 0},
        {"no prefix", "C:\\tools\\x.exe", nullptr, PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX},
        {"no prefix, through node", "C:\\tools\\x.js", "node",
         PEL_SHIM_FLAG_INTERPRETER_IS_NODE | PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX},
        {"text beyond ASCII", "t\xc3\xa9st\\\xf0\x9f\x93\xa6.js",
         "n\xc3\xb6"
         "de",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
        metadata.target = c.target;
        metadata.interpreter = c.interpreter;
        metadata.flags = c.flags;
        unsigned char* bytes = nullptr;
        size_t size = 0;
        char* message = nullptr;
        ASSERT_EQ(pel_shim_encode(&metadata, &bytes, &size, &message), PEL_SHIM_OK)
            << taken(message);
        // The bytes are copied into a string and freed at once; the rest of the case decodes,
        // encodes again and compares from that copy.
        std::string file(reinterpret_cast<char*>(bytes), size);
        pel_shim_free(bytes);
        // What must come back is what was given plus the flag that encoding adds for an
        // interpreter. Node with its own flag returns both flags, python3 with 0 returns
        // PEL_SHIM_FLAG_HAS_INTERPRETER alone, and a program run directly with 0 returns 0.
        const uint32_t flags = c.flags | (c.interpreter ? PEL_SHIM_FLAG_HAS_INTERPRETER : 0u);

        for (bool explain : {false, true}) {
            SCOPED_TRACE(explain ? "explained" : "decoded");
            pel_shim_result result = PEL_SHIM_RESULT_INIT;
            const auto* data = reinterpret_cast<const unsigned char*>(file.data());
            ASSERT_EQ(
                explain ? pel_shim_explain(data, file.size(), "C:\\p\\node_modules\\.bin\\tool.exe",
                                           "tool", &result, nullptr)
                        : pel_shim_decode(data, file.size(), &result, nullptr),
                PEL_SHIM_OK);
            EXPECT_TRUE(result.decoded);
            EXPECT_EQ(copied(result.target), c.target);
            // Both sides go through `copied` because the interpreter may be NULL, and comparing a
            // string with a NULL pointer is undefined. The target needs this on one side only, as
            // every case gives one.
            EXPECT_EQ(copied(result.interpreter), copied(c.interpreter));
            EXPECT_EQ(result.flags, flags);
            // What decodes goes in again as it came out: the same file.
            pel_shim_metadata again = PEL_SHIM_METADATA_INIT;
            // `again` borrows the texts of the result and copies nothing, so the second encoding
            // has to happen before the result is freed.
            again.target = result.target;
            again.interpreter = result.interpreter;
            // These flags now hold PEL_SHIM_FLAG_HAS_INTERPRETER even where the case left it out.
            // The equal file shows that stating the flag and leaving it to the library are the
            // same to the writer.
            again.flags = result.flags;
            EXPECT_EQ(encoded(again), file);
            pel_shim_result_free(&result);
        }

        // A placement's record, and pelx link's document of a link that
        // wrote the same file.
        TempDir scratch;
        pel_shim_link_options options = image_options(0);
        Records records;
        ASSERT_EQ(pel_shim_place((scratch.path / ".bin").c_str(), "tool", &metadata, &options, keep,
                                 &records, nullptr),
                  PEL_SHIM_OK);
        // An ASSERT and not an EXPECT, since the lines below read element 0, which does not exist
        // if no record came.
        ASSERT_EQ(records.outcomes.size(), 1u);
        EXPECT_EQ(records.outcomes[0], "linked");
        EXPECT_EQ(records.targets[0], c.target);
        EXPECT_EQ(records.interpreters[0], copied(c.interpreter));
        EXPECT_EQ(file_bytes((scratch.path / ".bin/tool.pelx").string()), file);
    }

    // A link of a package: the record's interpreter is that of the file it
    // wrote, decoded; pelx link --json gives the file's text.
    TempDir scratch;
    // The cases above hand the metadata over directly; here the library works it out from the
    // package on disk. The record is then compared with the file that was written, decoded again.
    fs::path node_modules = tool_tree(scratch.path);
    pel_shim_link_options options = image_options(0);
    Records records;
    ASSERT_EQ(pel_shim_link_tree(node_modules.c_str(), &options, keep, &records, nullptr),
              PEL_SHIM_OK);
    ASSERT_EQ(records.interpreters.size(), 1u);
    std::string written = file_bytes((node_modules / ".bin/tool.pelx").string());
    pel_shim_result result = PEL_SHIM_RESULT_INIT;
    ASSERT_EQ(pel_shim_decode(reinterpret_cast<const unsigned char*>(written.data()),
                              written.size(), &result, nullptr),
              PEL_SHIM_OK);
    // The two checks need each other: this one holds the record to the file, and the next fixes
    // the value itself, so the same wrong spelling in both places would not pass.
    EXPECT_EQ(records.interpreters[0], copied(result.interpreter));
    EXPECT_EQ(records.interpreters[0], "node");
    EXPECT_EQ(records.targets[0], copied(result.target));
    pel_shim_result_free(&result);
}

}  // namespace
