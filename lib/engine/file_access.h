#pragma once

// Every file operation of the link engine, in sections that the files of each system
// keep in this order: on POSIX, posix/file_access.cpp (reading, looking, the
// environment) and posix/file_writes.cpp (writing in a directory of shims);
// on Windows, windows/file_access.cpp and windows/file_writes.cpp the same;
// what both share is in file_access.cpp. pelx write's one file is pelx's
// own (tools/pelx/atomic_write.h).
// Paths are std::filesystem paths; texts are UTF-8: path_of_utf8 (a path the
// user gives), part_of_utf8 (a name or relative path inside a tree) and
// utf8_of_path cross over, so that the Windows build, whose narrow paths are
// in the ANSI code page, keeps every name intact. On Windows every call to
// the system gets its path in the \\?\ form, so a tree deeper than 260 units
// works without the system's opt-in; std::filesystem there only joins and
// takes paths apart, since it lists no directory deeper than 260 units and
// sees neither a symbolic link nor a junction. Each operation that can fail
// gives false, or the outcome that says so, and sets `why` to the reason; no
// error code or exception leaves this layer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

std::filesystem::path path_of_utf8(const std::string& text);
std::string utf8_of_path(const std::filesystem::path& path);
// A relative path of '/'-separated UTF-8 parts, with the separators Windows
// needs after a \\?\ prefix, where '/' is no separator.
std::filesystem::path part_of_utf8(const std::string& text);
// A folder's path as a shim in it sees it: absolute and lexically normal
// (the path the folder is reached by, not where a link leads), without a
// trailing separator.
std::filesystem::path folder_as_reached(const std::filesystem::path& folder);

// ---- Reading

// What the shim would read of a file: no more than its first
// metadata_read_limit_bytes, and one byte more to tell that the file goes on,
// whatever the file is (a device, a FIFO, a file of gigabytes). A FIFO waits
// for its writer here, as it would for any reader.
struct FileRead {
    std::string bytes;  // at most metadata_read_limit_bytes
    bool longer = false;
    // The whole file's size where it is known: a regular file's, or what was
    // read of a file that ended within the limit.
    std::optional<uint64_t> size;
};
bool read_bin_metadata_file(const std::string& path, FileRead* read, std::string* why);
// Its one step on each system: up to `limit` bytes from the start of the
// file `path` (as the user gave it), and the file's size where the system
// tells it (a regular file's); a directory is refused.
bool read_file_start(const std::string& path, size_t limit, std::string* bytes,
                     std::optional<uint64_t>* size, std::string* why);

// At most `limit` bytes from the start of a file of a tree; a FIFO in the
// way gives what it holds (nothing) instead of holding the run.
bool read_head(const std::filesystem::path& path, size_t limit, std::string* bytes,
               std::string* why);

// read_head of the regular file `relative` below `directory` (parts joined
// by '/') in one look, where no part of the whole path is a link of any
// kind. False where that cannot be told so (a link on the way, a file that
// is not regular, any failure, a system without such a look): the caller
// then looks part by part, which gives the same answer in more requests.
bool read_plain_head(const std::filesystem::path& directory, const std::string& relative,
                     size_t limit, std::string* bytes);

// ---- Looking at a tree

// An entry of a directory, joined to it, with what the listing itself tells
// of it without a look of its own: directory, regular, symlink (a symbolic
// link, a junction or any other reparse point, not followed) or unknown.
struct ListedEntry {
    std::filesystem::path path;
    std::filesystem::file_type type;
};
// The entries of a directory, in no order.
bool directory_entries(const std::filesystem::path& directory, std::vector<ListedEntry>* entries,
                       std::string* why);
// A path made absolute with every link on the way resolved.
bool resolved_path(const std::filesystem::path& path, std::filesystem::path* resolved,
                   std::string* why);
// What a path is, following links (target_type) or not (link_type, which
// tells a symbolic link, a junction or any other reparse point as symlink):
// not_found where nothing is, and none, with the reason, where it cannot be
// looked at.
std::filesystem::file_type target_type(const std::filesystem::path& path, std::string* why);
std::filesystem::file_type link_type(const std::filesystem::path& path, std::string* why);

// What a name is compared by where it is looked for in a listing: the name
// itself on POSIX, its ASCII letters in lower case on Windows, which takes
// two names that differ only in their case for one.
std::string name_key(const std::string& name);

// ---- Writing in a directory of shims

// A directory of shims, open: the operations below that take a name in it
// find the name relative to the open directory, so that the system resolves
// the directory's own path once, not once a file (pelx.exe gives a name it
// creates whole: windows/file_writes.cpp says why). It closes itself.
struct OpenDirectory {
    std::filesystem::path path;  // as given (POSIX), in its \\?\ form (Windows)
    // A descriptor (POSIX) or a HANDLE (Windows); -1, which neither system
    // gives for an open one: not open.
    intptr_t handle = -1;

    OpenDirectory() = default;
    OpenDirectory(const OpenDirectory&) = delete;
    OpenDirectory& operator=(const OpenDirectory&) = delete;
    ~OpenDirectory();
};

// The file of a directory that hard links are made from, kept open from one
// link to the next by one thread (Windows makes a link from an open file);
// it closes itself.
struct LinkSource {
    std::string name;
    intptr_t handle = -1;  // -1: none open (and never one on POSIX)

    LinkSource() = default;
    LinkSource(const LinkSource&) = delete;
    LinkSource& operator=(const LinkSource&) = delete;
    ~LinkSource();
};

// Which file an entry is, as a listing tells it: two entries of one listing
// of one identity are hard links of one file, and so hold the same bytes.
struct FileIdentity {
    std::array<unsigned char, 16> file{};
    bool operator==(const FileIdentity&) const = default;
};

// An entry of a directory as one listing of it tells, with no look of its own.
struct DirectoryEntry {
    std::string name;                      // as the directory spells it
    bool regular = false;                  // a regular file: no directory, no link of any kind
    std::optional<FileIdentity> identity;  // of a regular file, where the listing tells it
};

// Opens `directory` and lists it once, "." and ".." left out, in no order.
// A directory that does not exist gives true with no entries and `opened`
// not open; false (with the reason) where it cannot be opened or read. A
// name with no UTF-8 form (a lone surrogate on Windows) is no name pelx
// writes, and is left out.
bool list_directory(const std::filesystem::path& directory, OpenDirectory* opened,
                    std::vector<DirectoryEntry>* entries, std::string* why);

// Makes `directory` and its missing parents, and opens it.
bool make_directories(const std::filesystem::path& directory, OpenDirectory* opened,
                      std::string* why);

// read_head of the file `name` in `directory`; and true when that file holds
// exactly `bytes`, not a byte less and not one more (false when it differs,
// is missing or cannot be read). These, and the creates and links below, may
// run on several threads at once.
bool read_head_in(const OpenDirectory& directory, const std::string& name, size_t limit,
                  std::string* bytes, std::string* why);
bool holds_bytes_in(const OpenDirectory& directory, const std::string& name,
                    const std::string& bytes);

// no_link: the file system makes no hard link here (or the file to link
// from is gone), and a copy is to take its place.
enum class Created { created, exists, no_link, failed };

// Creates `name` in `directory`, which must not hold it, with `bytes`, and
// no flush. With `whole`, the file is written under a temporary name beside
// it and renamed to `name` only where no file has taken the name meanwhile,
// so that `name` appears with every byte or not at all; without, it is
// created in place, and a run that ends while it writes leaves a part.
// Gives exists, touching nothing, where any file has the name (a concurrent
// writer's too); a file left part written by a failed write is removed.
Created create_new_in(const OpenDirectory& directory, const std::string& name,
                      const std::string& bytes, bool whole, std::string* why);

// Makes the new name `name` in `directory` for its file `existing`. Gives
// exists where any file has the name, no_link where the file system makes
// no hard link here, failed (with the reason) where the link failed
// otherwise (a full disk: a copy would fail as well).
Created make_hard_link_in(const OpenDirectory& directory, LinkSource* source,
                          const std::string& existing, const std::string& name, std::string* why);

// Replaces the regular file `path` with one holding `bytes`, or with a hard
// link to `link_from` when it is given (a copy only where the file system
// makes no hard link, as make_hard_link_in's no_link says): the
// new file is made under a temporary name beside it and renamed over it, so
// a reader sees the old file or the whole new one. Where `path` cannot be
// replaced because it is a running image (Windows allows renaming one, not
// overwriting or deleting it), it is renamed aside first and removed when it
// can be; what stays is removed by a later run (is_stale_name). A
// directory or a link at `path` is left as it is and named in `why`.
bool replace_file(const std::filesystem::path& path, const std::string& bytes,
                  const std::filesystem::path& link_from, std::string* why);

// Removes the file `path` if it exists: on true its name is gone. Where the
// file cannot be removed because it is a running image (or another name of
// one: Windows allows renaming one, not deleting it), it is renamed aside
// as replace_file does, and a later run removes it (is_stale_name). On false
// the file is there as it was, and `why` says what failed.
bool remove_file(const std::filesystem::path& path, std::string* why);

// The one scheme for the names of the files pelx keeps in a directory only
// for a while: NAME.pelx-tmp-PROCESS-NUMBER for a file being written in
// place of NAME, and .pelx-old-PROCESS-NUMBER (no NAME) for an old image put
// aside while it ran. A crash can leave either; is_stale_name tells one that
// no running pelx needs any more, which the next `pelx link` removes.
std::string temporary_name(const std::string& name, const char* purpose);
bool is_stale_name(const std::string& name);
// Whether the process `id` still runs, as far as this system can tell.
bool process_is_running(uint64_t id);
uint64_t this_process_id();

// ---- The environment

// The path a variable of the environment holds, read as the system keeps it
// (UTF-16 on Windows, so that a path beyond the ANSI code page is whole);
// nullopt where it is unset or empty.
std::optional<std::filesystem::path> path_in_environment(const char* name);
