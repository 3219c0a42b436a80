// pel_shim_remove, the inverse of pel_shim_place: what it takes out of a
// directory of shims and what it leaves, each case on a directory of its own
// made in the test, and its record and status for each.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "pel_shim.h"
#include "pelx_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each test lays files in a scratch directory, calls pel_shim_remove, and reads the directory back
// whole, so a file wrongly kept counts as much as one wrongly taken. The library reports through
// the callback keep, which fills the Record its context points to; remove_command bundles that
// record with the status and the message. A first test walks a table of directory states, a second
// removes what pel_shim_place made, and a third passes arguments the call rejects, where no record
// may arrive. This text stands for the shim's image and is handed over in the options, so a
// tool.exe with these bytes is known as a shim.
const std::string image = "MZ the shim image of the removal's tests";

// What a directory holds: each file's bytes, nullopt for a directory.
using Files = std::map<std::string, std::optional<std::string>>;

// Lists one level only: a directory shows as its name with nullopt, whatever it holds. A directory
// that does not exist gives the same empty map as an empty one, so a comparison with an empty map
// cannot tell the two apart.
Files files_in(const fs::path& directory) {
    Files files;
    // Without this check the iterator would throw on a path that is no directory.
    if (!fs::is_directory(directory)) return files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            files[name] = std::nullopt;
        } else {
            files[name] = file_bytes(entry.path().string());
        }
    }
    return files;
}

// The inverse of files_in. Missing parents are made too, which the numbered directories of the
// table need.
void make_files(const fs::path& directory, const Files& files) {
    fs::create_directories(directory);
    for (const auto& [name, bytes] : files) {
        if (bytes) {
            put_file((directory / name).string(), *bytes);
        } else {
            // The entry gets a directory inside it, so it is not empty and a call that removes a
            // file or an empty directory cannot take it away.
            fs::create_directories(directory / name / "inside");
        }
    }
}

// The one record of a call, as its fields give it.
struct Record {
    size_t count = 0;  // how many records the callback got
    size_t size = 0;
    std::string node_modules, outcome_name;
    // Stays -1 as long as the callback has not run.
    int outcome = -1;
    std::optional<std::string> package, command, reason, target;
};

// Keeps a null text apart from an empty one, since the checks expect nullopt where a record has no
// such field; building a std::string from null would be undefined.
std::optional<std::string> copied(const char* text) {
    return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// Copies each text into strings the Record owns, so the checks made after the call do not depend
// on how long the library's pointers last. A second record would overwrite the first, and only
// count would show it.
void keep(void* context, const pel_shim_record* given) {
    Record& record = *static_cast<Record*>(context);
    ++record.count;
    record.size = given->size;
    record.node_modules = given->node_modules;
    record.outcome = given->outcome;
    record.outcome_name = given->outcome_name;
    record.package = copied(given->package);
    record.command = copied(given->command);
    record.reason = copied(given->reason);
    record.target = copied(given->target);
}

// The message is empty both when the library gave none and when it gave an empty text.
struct Removal {
    pel_shim_status status;
    Record record;
    std::string message;
};

// The metadata keeps the pointer to target, not a copy, so the text must outlive it; the callers
// here pass string literals.
pel_shim_metadata node_metadata(const char* target) {
    pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
    metadata.target = target;
    metadata.interpreter = "node";
    metadata.flags = PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    return metadata;
}

// Passes the address of the record as the callback's context, so a count of 0 afterwards means the
// callback never ran. The message is copied before it is freed, as the caller has to release it.
Removal remove_command(const fs::path& bin, const char* name, uint32_t flags) {
    pel_shim_link_options options = options_with(flags, image);
    Removal removal{};
    char* message = nullptr;
    removal.status = pel_shim_remove(bin.c_str(), name, &options, keep, &removal.record, &message);
    if (message != nullptr) removal.message = message;
    pel_shim_free(message);
    return removal;
}

// The bin metadata pel_shim_place would write for `target`: a file the
// shim accepts.
std::string metadata_for(const char* target) { return encoded(node_metadata(target)); }

// Taken together, the cases say that tool.exe counts as a shim if its bytes are a known image or
// if the shim accepts the bin metadata beside it. Anything else is a conflict and stays, unless
// PEL_SHIM_LINK_REPLACE_FOREIGN asks for it to go, and even that flag does not reach a directory.
TEST(Remove, TakesAShimAndItsBinMetadataAndLeavesWhatIsNoShim) {
    const std::string metadata = metadata_for("tool\\cli.js");
    const std::string foreign = "MZ another program";
    // A second command in the same directory, expected unchanged after the removal of tool.
    const Files other = {{"other.exe", image}, {"other.pelx", metadata}};
    // Takes the files by value, so the case's own list is extended and other stays as it is for
    // the next use.
    auto with_other = [&](Files files) {
        files.insert(other.begin(), other.end());
        return files;
    };
    struct Case {
        const char* name;
        Files before;
        const char* command;
        uint32_t flags;
        // The status and the outcome vary apart: a conflict ends with PEL_SHIM_OK, and with
        // PEL_SHIM_NOT_LINKED only under PEL_SHIM_LINK_STRICT, while an absent command is
        // PEL_SHIM_OK even then.
        pel_shim_status status;
        const char* outcome;
        // After the directory's path and a '/' (but a refusal's); nullptr: none.
        const char* reason;
        Files after;
    };
    const std::string aside = ".pelx-old-1-2";
    // Carries this process's own number, e.g. tool.exe.pelx-tmp-4242-3 for process 4242, so its
    // writer is alive while the case runs.
    const std::string own_temporary = "tool.exe.pelx-tmp-" + std::to_string(getpid()) + "-3";
    // A vector rather than an array, because one more case may be added below.
    std::vector<Case> cases = {
        {"a shim and its bin metadata", with_other({{"tool.exe", image}, {"tool.pelx", metadata}}),
         "tool", 0, PEL_SHIM_OK, "pruned", nullptr, other},
        {"a shim of another image, beside bin metadata the shim accepts",
         {{"tool.exe", "MZ an older image"}, {"tool.pelx", metadata}},
         "tool",
         0,
         PEL_SHIM_OK,
         "pruned",
         nullptr,
         {}},
        {"the image with no bin metadata beside it",
         {{"tool.exe", image}},
         "tool",
         0,
         PEL_SHIM_OK,
         "pruned",
         nullptr,
         {}},
        {"the image beside bin metadata the shim refuses",
         {{"tool.exe", image}, {"tool.pelx", "not bin metadata"}},
         "tool",
         0,
         PEL_SHIM_OK,
         "pruned",
         nullptr,
         {}},
        {"a program that is no shim", with_other({{"tool.exe", foreign}}), "tool", 0, PEL_SHIM_OK,
         "conflict", "tool.exe is not a shim; it is left as it is",
         with_other({{"tool.exe", foreign}})},
        {"a program that is no shim, strictly",
         {{"tool.exe", foreign}},
         "tool",
         PEL_SHIM_LINK_STRICT,
         PEL_SHIM_NOT_LINKED,
         "conflict",
         "tool.exe is not a shim; it is left as it is",
         {{"tool.exe", foreign}}},
        {"a program that is no shim, beside bin metadata the shim refuses",
         {{"tool.exe", foreign}, {"tool.pelx", "not bin metadata"}},
         "tool",
         0,
         PEL_SHIM_OK,
         "conflict",
         "tool.exe is not a shim; it is left as it is",
         {{"tool.exe", foreign}, {"tool.pelx", "not bin metadata"}}},
        {"a program that is no shim, removed as asked",
         with_other({{"tool.exe", foreign}, {"tool.pelx", "not bin metadata"}}), "tool",
         PEL_SHIM_LINK_REPLACE_FOREIGN, PEL_SHIM_OK, "pruned", nullptr, other},
        {"a directory where the shim would be, even as asked",
         {{"tool.exe", std::nullopt}, {"tool.pelx", metadata}},
         "tool",
         PEL_SHIM_LINK_REPLACE_FOREIGN,
         PEL_SHIM_OK,
         "conflict",
         "tool.exe is not a shim; it is left as it is",
         {{"tool.exe", std::nullopt}, {"tool.pelx", metadata}}},
        {"bin metadata alone, which is no command", with_other({{"tool.pelx", metadata}}), "tool",
         0, PEL_SHIM_OK, "absent", "tool.exe", with_other({{"tool.pelx", metadata}})},
        {"nothing of that name, strictly", other, "tool", PEL_SHIM_LINK_STRICT, PEL_SHIM_OK,
         "absent", "tool.exe", other},
        {"a dry run", with_other({{"tool.exe", image}, {"tool.pelx", metadata}}), "tool",
         PEL_SHIM_LINK_DRY_RUN, PEL_SHIM_OK, "pruned", nullptr,
         with_other({{"tool.exe", image}, {"tool.pelx", metadata}})},
        {"a name Windows refuses",
         {{"con.exe", image}, {"con.pelx", metadata}},
         "con",
         0,
         PEL_SHIM_OK,
         "refused",
         "CON is a reserved device name on Windows",
         {{"con.exe", image}, {"con.pelx", metadata}}},
        {"a name that is a path",
         {{"tool.exe", image}},
         "x/../tool",
         PEL_SHIM_LINK_STRICT,
         PEL_SHIM_NOT_LINKED,
         "refused",
         "the name holds a path separator",
         {{"tool.exe", image}}},
        // What an earlier run left goes as a link's writes take it away; a
        // temporary file of a writer that still runs (this process) stays.
        {"an image put aside by an earlier run",
         with_other({{aside, image}, {own_temporary, image}, {"tool.exe", image}}), "tool", 0,
         PEL_SHIM_OK, "pruned", nullptr, with_other({{own_temporary, image}})},
        // The shim is removed before its bin metadata: where the bin metadata
        // cannot go, the record fails after the shim went.
        {"bin metadata that cannot be removed",
         {{"tool.exe", image}, {"tool.pelx", std::nullopt}},
         "tool",
         0,
         PEL_SHIM_WRITE_FAILED,
         "failed",
         "tool.pelx: Is a directory",
         {{"tool.pelx", std::nullopt}}},
    };
    // A shim of an image the library carries is known by its bytes alone.
    const unsigned char* carried = nullptr;
    size_t carried_size = 0;
    // A library that carries no ARM64 image leaves this case out instead of failing it. The
    // options still hold the test's own image, so the match has to come from the images the
    // library carries.
    if (pel_shim_image(PEL_SHIM_MACHINE_ARM64, &carried, &carried_size) == PEL_SHIM_OK) {
        // The size is given because an image may hold zero bytes, at which a plain C string would
        // end.
        cases.push_back(
            {"an image the library carries, with no bin metadata beside it",
             {{"tool.exe", std::string(reinterpret_cast<const char*>(carried), carried_size)}},
             "tool",
             0,
             PEL_SHIM_OK,
             "pruned",
             nullptr,
             {}});
    }
    TempDir scratch;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path bin = scratch.path / std::to_string(++number) / ".bin";
        make_files(bin, c.before);
        Removal removal = remove_command(bin, c.command, c.flags);
        EXPECT_EQ(removal.status, c.status) << removal.message;
        // Even a failed or strict call leaves the message empty: once a record is made, the
        // explanation is in its reason.
        EXPECT_EQ(removal.message, "");
        const Record& record = removal.record;
        // Without exactly one record the fields below would mean nothing, so this ends the whole
        // test, later cases included.
        ASSERT_EQ(record.count, 1u);
        EXPECT_EQ(record.size, sizeof(pel_shim_record));
        EXPECT_EQ(record.outcome_name, c.outcome);
        EXPECT_EQ(pel_shim_status_name(removal.status), pel_shim_status_name(c.status));
        EXPECT_EQ(record.node_modules, ".");
        EXPECT_EQ(record.package, std::nullopt);
        // The name comes back as it was given, even the refused x/../tool.
        EXPECT_EQ(record.command, c.command);
        EXPECT_EQ(record.target, std::nullopt);
        // The table leaves out the scratch path, which is known only at run time, and each outcome
        // puts its own words before it. For tool.exe an absent command reads "there is no", then
        // the directory, then /tool.exe.
        if (record.outcome_name == "absent") {
            EXPECT_EQ(record.outcome, PEL_SHIM_OUTCOME_ABSENT);
            EXPECT_EQ(record.reason, "there is no " + (bin / c.reason).string());
        } else if (record.outcome_name == "refused") {
            EXPECT_EQ(record.outcome, PEL_SHIM_OUTCOME_REFUSED);
            EXPECT_EQ(record.reason, c.reason);
        } else if (record.outcome_name == "failed") {
            // Joining the path and the text gives the directory followed by "/tool.pelx: Is a
            // directory", so the system's error is checked as well.
            EXPECT_EQ(record.reason, "cannot remove " + (bin / c.reason).string());
        } else {
            // A conflict's reason starts with the path itself, and a pruned command has no reason
            // at all.
            EXPECT_EQ(record.reason, c.reason
                                         ? std::optional<std::string>((bin / c.reason).string())
                                         : std::nullopt);
        }
        EXPECT_EQ(files_in(bin), c.after);
    }
}

// Placing and removing are each other's inverse: a command placed, then
// removed, leaves what was there before; its removal leaves a shim that is
// another name of its file whole; and a removal again finds nothing.
TEST(Remove, UndoesAPlacement) {
    TempDir scratch;
    fs::path bin = scratch.path / ".bin";
    pel_shim_metadata metadata = node_metadata("tool\\cli.js");
    pel_shim_link_options options = options_with(0, image);
    for (const char* name : {"one", "two"}) {
        EXPECT_EQ(pel_shim_place(bin.c_str(), name, &metadata, &options, nullptr, nullptr, nullptr),
                  PEL_SHIM_OK);
    }
    Files placed = files_in(bin);
    // Two commands with an .exe and a .pelx each make four files; a fifth would be something the
    // placing left behind.
    ASSERT_EQ(placed.size(), 4u);

    Removal removed = remove_command(bin, "one", 0);
    EXPECT_EQ(removed.status, PEL_SHIM_OK);
    EXPECT_EQ(removed.record.outcome_name, "pruned");
    // What is expected comes from the listing taken before, so the bytes of two.exe and two.pelx
    // are compared as well as their names.
    placed.erase("one.exe");
    placed.erase("one.pelx");
    EXPECT_EQ(files_in(bin), placed);
    struct stat status {};
    ASSERT_EQ(stat((bin / "two.exe").c_str(), &status), 0);
    // With one.exe gone, two.exe must be the only name of its file; a higher count would mean that
    // a hard link to it was left somewhere.
    EXPECT_EQ(status.st_nlink, 1u);

    EXPECT_EQ(remove_command(bin, "one", 0).record.outcome_name, "absent");
    // The defaults, in a build with or without an image of its own: a
    // removal writes none.
    Record record;
    // Null options and a null message pointer are both accepted. The test's image is not handed
    // over this time, and the command must still be pruned.
    EXPECT_EQ(pel_shim_remove(bin.c_str(), "two", nullptr, keep, &record, nullptr), PEL_SHIM_OK);
    EXPECT_EQ(record.outcome_name, "pruned");
    EXPECT_EQ(files_in(bin), Files{});
    // A directory that is not there holds no command either.
    EXPECT_EQ(remove_command(scratch.path / "none", "two", 0).record.outcome_name, "absent");
}

// What the call cannot use is refused before anything is looked at; a
// directory that cannot be listed fails the record, with why.
TEST(Remove, RefusesWhatItCannotUse) {
    TempDir scratch;
    fs::path bin = scratch.path / ".bin";
    // A shim that could be removed is in place, so a call that went ahead in spite of a bad
    // argument would show in the listing after the loop.
    make_files(bin, {{"tool.exe", image}});
    pel_shim_link_options recursive = options_with(PEL_SHIM_LINK_RECURSIVE, image);
    pel_shim_link_options global = options_with(0, image);
    global.global_prefix = scratch.path.c_str();
    pel_shim_link_options unknown = options_with(0x8000, image);
    struct Case {
        const char* name;
        const char* bin;
        const char* command;
        const pel_shim_link_options* options;
        const char* message;
    };
    const char* one_directory =
        "a command is removed from the directory given: no recursion, no global prefix";
    const Case cases[] = {
        {"no directory", nullptr, "tool", nullptr, "the directory of shims is not given"},
        {"an empty directory", "", "tool", nullptr, "the directory of shims is not given"},
        {"no name", bin.c_str(), nullptr, nullptr, "the command name is not given"},
        {"a name that is not UTF-8", bin.c_str(), "\xfftool", nullptr,
         "the command name is not UTF-8"},
        {"recursion", bin.c_str(), "tool", &recursive, one_directory},
        {"a global prefix", bin.c_str(), "tool", &global, one_directory},
        {"an unknown flag", bin.c_str(), "tool", &unknown, "the options hold unknown flags"},
    };
    // These calls differ from the refused names of the first test: there the arguments could be
    // used and a record gave the refusal, here the status is PEL_SHIM_INVALID_ARGUMENT, the
    // message says why and no record comes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        char* message = nullptr;
        EXPECT_EQ(pel_shim_remove(c.bin, c.command, c.options, keep, &record, &message),
                  PEL_SHIM_INVALID_ARGUMENT);
        // A missing message is compared as empty text, because a std::string cannot be built from
        // null.
        EXPECT_EQ(message == nullptr ? "" : std::string(message), c.message);
        pel_shim_free(message);
        EXPECT_EQ(record.count, 0u);
    }
    EXPECT_EQ(files_in(bin), (Files{{"tool.exe", image}}));

    // A regular file in the directory's place is a usable argument, so the call does make a
    // record, but the listing fails. A path that does not exist gives "absent" instead, as the
    // test before shows.
    fs::path file = scratch.path / "a-file";
    put_file(file.string(), "");
    Removal removal = remove_command(file, "tool", 0);
    EXPECT_EQ(removal.status, PEL_SHIM_WRITE_FAILED);
    EXPECT_EQ(removal.record.outcome_name, "failed");
    EXPECT_EQ(removal.record.reason, "cannot list " + file.string() + ": Not a directory");
}

}  // namespace
