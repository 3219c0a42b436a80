#include "file_access.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/ascii_fold.h"
#include "format/metadata_rules.h"
#include "wide_path.h"

namespace fs = std::filesystem;

namespace {

// Gives 0, or the error of the write that failed.
DWORD write_all(HANDLE file, const std::string& bytes) {
    for (size_t written = 0; written < bytes.size();) {
        DWORD count = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1 << 20));
        if (!WriteFile(file, bytes.data() + written, chunk, &count, nullptr)) return GetLastError();
        written += count;
    }
    return 0;
}

// The one read loop: up to `limit` bytes from the start of `file`, until the
// file ends, or with `short_read_ends` at the first read that gives less
// than asked, as a disk file does only at its end. Gives 0, or the error of
// the read that failed.
DWORD read_up_to(HANDLE file, size_t limit, bool short_read_ends, std::string* bytes) {
    constexpr size_t piece = 65536;
    bytes->clear();
    while (bytes->size() < limit) {
        size_t start = bytes->size();
        DWORD wanted = static_cast<DWORD>(std::min(piece, limit - start));
        DWORD count = 0;
        bytes->resize(start + wanted);
        bool read = ReadFile(file, bytes->data() + start, wanted, &count, nullptr);
        bytes->resize(start + count);
        if (!read) return GetLastError();
        if (count == 0 || (short_read_ends && count < wanted)) break;
    }
    return 0;
}

// The thread's last error, never "no error": a call that failed without
// setting one counts as not finding its path.
std::error_code last_error() {
    DWORD code = GetLastError();
    return std::error_code(static_cast<int>(code != 0 ? code : ERROR_PATH_NOT_FOUND),
                           std::system_category());
}

// A path that names nothing, as against one that cannot be looked at.
bool names_nothing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME;
}

// The \\?\ form of `path`, or "" when it has none (GetFullPathNameW refused
// it); the operation given "" then fails as for a missing file.
std::wstring long_form(const fs::path& path) {
    std::wstring long_path;
    std::string ignored;
    return long_path_of(path.native(), &long_path, &ignored) ? long_path : std::wstring();
}

// Any other program may read, replace or remove a file pelx has open: a
// concurrent run renames its own file over one pelx is still writing.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_existing(const fs::path& path, DWORD access) {
    // Backup semantics let a directory be opened too.
    return CreateFileW(long_form(path).c_str(), access, share_all, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The path Windows gives for an open handle, links resolved, in the form
// that begins with \\?\. Wine's GetFinalPathNameByHandleW stops at 260
// characters; the object's own name, \??\ and the DOS path, serves there.
bool final_path_of(HANDLE handle, std::wstring* path) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD units =
            GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (units == 0) break;
        if (units < buffer.size()) {
            buffer.resize(units);
            *path = buffer;
            return true;
        }
        buffer.resize(units);
    }
    std::string name(sizeof(UNICODE_STRING) + 65536, '\0');
    ULONG length = 0;
    if (NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(1) /* ObjectNameInformation */,
                      name.data(), static_cast<ULONG>(name.size()), &length) < 0) {
        return false;
    }
    const UNICODE_STRING* object_name = reinterpret_cast<const UNICODE_STRING*>(name.data());
    std::wstring text(object_name->Buffer, object_name->Length / sizeof(wchar_t));
    if (text.rfind(L"\\??\\", 0) != 0) return false;
    *path = L"\\\\?\\" + text.substr(4);
    return true;
}


// A new file at the \\?\ path `path` with `bytes`; gives 0 or the error.
DWORD write_new(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = write_all(file, bytes);
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error != 0) DeleteFileW(path.c_str());
    return error;
}

bool is_exists_error(DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

// The \\?\ path of a temporary name beside `path` (itself \\?\).
std::wstring temporary_beside(const std::wstring& path, const char* purpose, bool with_name) {
    size_t slash = path.find_last_of(L'\\');
    std::string name;
    utf8_of_wide(path.substr(slash + 1), &name);
    std::wstring temporary;
    wide_of_utf8(temporary_name(with_name ? name : "", purpose), &temporary);
    return path.substr(0, slash + 1) + temporary;
}

// Makes every missing directory of the \\?\ path `directory`; each part
// after the \\?\ prefix and the drive or share, in turn.
bool make_directory_chain(const std::wstring& directory, std::string* why) {
    if (GetFileAttributesW(directory.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    for (size_t at = directory.find(L'\\', 7); at != std::wstring::npos;
         at = directory.find(L'\\', at + 1)) {
        CreateDirectoryW(directory.substr(0, at).c_str(), nullptr);
    }
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = system_message(GetLastError());
        return false;
    }
    return true;
}

// Makes the directory holding `target` (a \\?\ path) and its missing
// parents, or names the missing one.
bool directory_is_there(const std::wstring& target, const std::string& path, bool make_parents,
                        std::string* why) {
    std::wstring directory = target.substr(0, target.find_last_of(L'\\'));
    if (GetFileAttributesW(directory.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    if (!make_parents) {
        size_t given = path.find_last_of("/\\");
        *why = "the directory " + (given == std::string::npos ? "." : path.substr(0, given)) +
               " does not exist (--parents makes it)";
        return false;
    }
    if (make_directory_chain(directory, why)) return true;
    *why = "cannot make the directory: " + *why;
    return false;
}

// Renames `from` over `to` (both \\?\), with `flags` for MoveFileExW. A
// file another program holds open without sharing its removal (a virus
// scanner, an editor, a concurrent run between its create and its close) is
// waited for, five seconds at the most. With `put_aside`, a running image,
// which cannot be replaced but can be renamed, is renamed aside first and
// removed when it can be. Gives 0 or the error.
DWORD rename_over(const std::wstring& from, const std::wstring& to, DWORD flags, bool put_aside) {
    constexpr DWORD pause_ms = 20, attempts = 5000 / pause_ms;
    DWORD error = 0;
    for (DWORD attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) Sleep(pause_ms);
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | flags)) return 0;
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
        if (!put_aside) continue;
        std::wstring aside = temporary_beside(to, "old", false);
        if (!MoveFileExW(to.c_str(), aside.c_str(), 0)) continue;
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) {
            DeleteFileW(aside.c_str());  // fails while it still runs
            return 0;
        }
        error = GetLastError();
        MoveFileExW(aside.c_str(), to.c_str(), 0);
    }
    return error;
}

// The temporary file write_atomically removes when the console's Ctrl+C,
// Ctrl+Break or closing ends pelx, while there is one. The handler runs on
// a thread of its own; the name is complete before `pending` is set.
wchar_t pending_name[32768];
std::atomic<bool> pending{false};

BOOL WINAPI remove_pending(DWORD) {
    // The file is open with its removal shared, so it goes once pelx ends.
    if (pending.load()) DeleteFileW(pending_name);
    return FALSE;  // and then the system's own handling, which ends pelx
}

}  // namespace

std::string name_key(const std::string& name) { return ascii_lowered(name); }

uint64_t this_process_id() { return GetCurrentProcessId(); }

bool process_is_running(uint64_t id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

bool read_bin_metadata_file(const std::string& path, FileRead* read, std::string* why) {
    std::wstring long_path;
    if (!long_path_of(path, &long_path, why)) return false;
    HANDLE file = CreateFileW(long_path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = system_message(GetLastError());
        return false;
    }
    std::string bytes;
    DWORD error = read_up_to(file, metadata_read_limit_bytes + 1, false, &bytes);
    LARGE_INTEGER size;
    bool sized = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
    CloseHandle(file);
    if (error != 0) {
        *why = system_message(error);
        return false;
    }
    size_t total = bytes.size();
    read->longer = total > metadata_read_limit_bytes;
    bytes.resize(read->longer ? metadata_read_limit_bytes : total);
    read->bytes = std::move(bytes);
    if (sized) {
        read->size = static_cast<uint64_t>(size.QuadPart);
    } else if (!read->longer) {
        read->size = total;
    }
    return true;
}

bool write_atomically(const std::string& path, const std::string& bytes, bool make_parents,
                      std::string* why) {
    std::wstring target;
    if (!long_path_of(path, &target, why)) return false;
    DWORD existing = GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        *why = existing & FILE_ATTRIBUTE_DIRECTORY
                   ? "it is a directory"
                   : "it is a symbolic link; pelx renames a new file into place, which would "
                     "replace the link, not the file it names: give that file's path";
        return false;
    }
    if (!directory_is_there(target, path, make_parents, why)) return false;
    SetConsoleCtrlHandler(remove_pending, TRUE);
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; is_exists_error(error) && attempt < 100; ++attempt) {
        temporary = temporary_beside(target, "tmp", true);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (error == 0 && temporary.size() < std::size(pending_name)) {
        std::copy(temporary.c_str(), temporary.c_str() + temporary.size() + 1, pending_name);
        pending.store(true);
    }
    if (error == 0) {
        error = write_all(file, bytes);
        // pelx write gives one file, which a user may rely on after a power cut.
        if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
        if (!CloseHandle(file) && error == 0) error = GetLastError();
        if (error != 0) DeleteFileW(temporary.c_str());
    }
    if (error == 0) {
        error = rename_over(temporary, target, MOVEFILE_WRITE_THROUGH, false);
        if (error != 0) DeleteFileW(temporary.c_str());
    }
    pending.store(false);
    SetConsoleCtrlHandler(remove_pending, FALSE);
    if (error != 0) {
        *why = system_message(error);
        return false;
    }
    return true;
}

bool read_head(const fs::path& path, size_t limit, std::string* bytes, std::string* why) {
    HANDLE file = open_existing(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) {
        *why = "cannot be opened: " + system_message(GetLastError());
        return false;
    }
    DWORD error = read_up_to(file, limit, true, bytes);
    CloseHandle(file);
    if (error != 0) *why = "cannot be read: " + system_message(error);
    return error == 0;
}

namespace {

// The names in `directory` as the system spells them.
struct WideEntry {
    std::wstring name;
    DWORD attributes;
};

std::vector<WideEntry> wide_entries_in(const fs::path& directory, std::error_code& error) {
    std::vector<WideEntry> names;
    error.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((long_form(directory) + L"\\*").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // Only a directory without even "." and ".." (a drive's root) has no entry.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) error = last_error();
        return names;
    }
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back({std::move(name), found.dwFileAttributes});
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) error = last_error();
    FindClose(search);
    return names;
}

}  // namespace

std::vector<ListedEntry> directory_entries(const fs::path& directory, std::error_code& error) {
    std::vector<ListedEntry> entries;
    for (const WideEntry& entry : wide_entries_in(directory, error)) {
        fs::file_type type = entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT ? fs::file_type::symlink
                             : entry.attributes & FILE_ATTRIBUTE_DIRECTORY   ? fs::file_type::directory
                                                                             : fs::file_type::regular;
        entries.push_back(ListedEntry{directory / entry.name, type});
    }
    return entries;
}


namespace {

// What ntdll gives and takes for the operations on a directory of shims,
// which kernel32 does only through the path of every file.
constexpr ULONG file_link_information = 11;  // FILE_INFORMATION_CLASS
// A record of the class FileIdFullDirectoryInformation.
struct IdFullDirectoryRecord {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
constexpr NTSTATUS status_no_more_files = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS status_object_name_invalid = static_cast<NTSTATUS>(0xC0000033);

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE directory, HANDLE event, void* apc_routine,
                                               void* apc_context, IO_STATUS_BLOCK* io,
                                               void* information, ULONG length,
                                               FILE_INFORMATION_CLASS kind,
                                               BOOLEAN single_entry, UNICODE_STRING* file_name,
                                               BOOLEAN restart_scan);

DWORD error_of(NTSTATUS status) { return RtlNtStatusToDosError(status); }

// Opens or creates the file `name` in the open directory `directory`. The
// name is looked for in its exact case: every name given here is one the
// listing spelled, or one it found in no case at all. Windows looks names up
// in any case whatever is asked (unless the system was set to tell cases
// apart), while Wine honours the request and so spares a name it does not
// find a scan of the whole directory for one in another case.
NTSTATUS open_in(const OpenDirectory& directory, const std::string& name, ACCESS_MASK access,
                 ULONG disposition, HANDLE* file) {
    std::wstring wide;
    if (!wide_of_utf8(name, &wide) || wide.size() > 32767) return status_object_name_invalid;
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, 0,
                               reinterpret_cast<HANDLE>(directory.handle), nullptr);
    IO_STATUS_BLOCK io;
    return NtCreateFile(file, access | SYNCHRONIZE, &attributes, &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, share_all, disposition,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

bool open_directory(const fs::path& directory, OpenDirectory* opened, DWORD* error) {
    HANDLE handle = CreateFileW(long_form(directory).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    opened->path = directory;
    opened->handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

}  // namespace

OpenDirectory::~OpenDirectory() {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

LinkSource::~LinkSource() {
    if (handle != -1) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

// The listing asks for each entry's file id, which a listing tells at no
// cost of its own (asking an open file for it doubled the time of a look
// under Wine), and for no short name, which a listing that gives one makes
// up for every long name under Wine.
bool list_directory(const fs::path& directory, OpenDirectory* opened,
                    std::vector<DirectoryEntry>* entries, std::string* why) {
    entries->clear();
    DWORD error = 0;
    if (!open_directory(directory, opened, &error)) {
        if (names_nothing(error)) return true;
        *why = system_message(error);
        return false;
    }
    std::vector<LONGLONG> buffer(65536 / sizeof(LONGLONG));  // aligned as the records are
    for (bool first = true;; first = false) {
        IO_STATUS_BLOCK io;
        NTSTATUS status = NtQueryDirectoryFile(
            reinterpret_cast<HANDLE>(opened->handle), nullptr, nullptr, nullptr, &io,
            buffer.data(), static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
            FileIdFullDirectoryInformation, FALSE, nullptr, first);
        if (status == status_no_more_files) return true;
        if (status < 0) {
            *why = system_message(error_of(status));
            return false;
        }
        const char* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* record = reinterpret_cast<const IdFullDirectoryRecord*>(at);
            std::wstring wide(record->FileName, record->FileNameLength / sizeof(wchar_t));
            DirectoryEntry entry;
            if (wide != L"." && wide != L".." && utf8_of_wide(wide, &entry.name)) {
                entry.regular = !(record->FileAttributes &
                                  (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
                if (entry.regular && record->FileId.QuadPart != 0) {
                    entry.identity.emplace();
                    std::memcpy(entry.identity->file.data(), &record->FileId,
                                sizeof record->FileId);
                }
                entries->push_back(std::move(entry));
            }
            if (record->NextEntryOffset == 0) break;
            at += record->NextEntryOffset;
        }
    }
}

bool make_directories(const fs::path& directory, OpenDirectory* opened, std::string* why) {
    std::wstring long_path = long_form(directory);
    if (long_path.empty()) {
        *why = system_message(ERROR_INVALID_NAME);
        return false;
    }
    if (!make_directory_chain(long_path, why)) return false;
    DWORD error = 0;
    if (open_directory(directory, opened, &error)) return true;
    *why = system_message(error);
    return false;
}

bool read_head_in(const OpenDirectory& directory, const std::string& name, size_t limit,
                  std::string* bytes, std::string* why) {
    HANDLE file = INVALID_HANDLE_VALUE;
    NTSTATUS status = open_in(directory, name, GENERIC_READ, FILE_OPEN, &file);
    if (status < 0) {
        *why = "cannot be opened: " + system_message(error_of(status));
        return false;
    }
    DWORD error = read_up_to(file, limit, true, bytes);
    CloseHandle(file);
    if (error != 0) *why = "cannot be read: " + system_message(error);
    return error == 0;
}

bool holds_bytes_in(const OpenDirectory& directory, const std::string& name,
                    const std::string& bytes) {
    std::string content, why;
    // One byte more than expected tells a longer file from an equal one.
    return read_head_in(directory, name, bytes.size() + 1, &content, &why) && content == bytes;
}

Created create_new_in(const OpenDirectory& directory, const std::string& name,
                      const std::string& bytes, std::string* why) {
    HANDLE file = INVALID_HANDLE_VALUE;
    NTSTATUS status = open_in(directory, name, GENERIC_WRITE | DELETE, FILE_CREATE, &file);
    if (status < 0) {
        DWORD error = error_of(status);
        if (is_exists_error(error)) return Created::exists;
        *why = system_message(error);
        return Created::failed;
    }
    DWORD error = write_all(file, bytes);
    if (error != 0) {
        // Marked for removal while it is still open: it goes as it is closed.
        FILE_DISPOSITION_INFO removal{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &removal, sizeof removal);
    }
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error == 0) return Created::created;
    *why = system_message(error);
    return Created::failed;
}

Created make_hard_link_in(const OpenDirectory& directory, LinkSource* source,
                          const std::string& existing, const std::string& name, std::string* why) {
    if (source->handle == -1 || source->name != existing) {
        if (source->handle != -1) CloseHandle(reinterpret_cast<HANDLE>(source->handle));
        source->handle = -1;
        HANDLE file = INVALID_HANDLE_VALUE;
        NTSTATUS status = open_in(directory, existing, FILE_WRITE_ATTRIBUTES, FILE_OPEN, &file);
        if (status < 0) {
            *why = system_message(error_of(status));
            return Created::failed;
        }
        source->handle = reinterpret_cast<intptr_t>(file);
        source->name = existing;
    }
    std::wstring wide;
    if (!wide_of_utf8(name, &wide)) {
        *why = system_message(ERROR_INVALID_NAME);
        return Created::failed;
    }
    std::vector<LONGLONG> buffer((sizeof(FILE_LINK_INFORMATION) + wide.size() * sizeof(wchar_t)) /
                                     sizeof(LONGLONG) + 1);
    auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    link->ReplaceIfExists = FALSE;
    link->RootDirectory = reinterpret_cast<HANDLE>(directory.handle);
    link->FileNameLength = static_cast<ULONG>(wide.size() * sizeof(wchar_t));
    std::memcpy(link->FileName, wide.data(), link->FileNameLength);
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtSetInformationFile(
        reinterpret_cast<HANDLE>(source->handle), &io, link,
        static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)),
        static_cast<FILE_INFORMATION_CLASS>(file_link_information));
    if (status >= 0) return Created::created;
    DWORD error = error_of(status);
    if (is_exists_error(error)) return Created::exists;
    *why = system_message(error);
    return Created::failed;
}
bool replace_file(const fs::path& path, const std::string& bytes, const fs::path& link_from,
                  std::string* why) {
    std::wstring target = long_form(path);
    std::error_code ignored;
    fs::file_status status = link_status(path, ignored);
    if (fs::is_directory(status) || fs::is_symlink(status)) {
        *why = fs::is_directory(status) ? "it is a directory" : "it is a symbolic link";
        return false;
    }
    std::wstring source = link_from.empty() ? std::wstring() : long_form(link_from);
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring temporary;
    for (int attempt = 0; is_exists_error(error) && attempt < 100; ++attempt) {
        temporary = temporary_beside(target, "tmp", true);
        error = ERROR_NOT_SUPPORTED;
        if (!source.empty()) {
            error = CreateHardLinkW(temporary.c_str(), source.c_str(), nullptr) ? 0 : GetLastError();
        }
        // No hard link here: a copy.
        if (error != 0 && !is_exists_error(error)) error = write_new(temporary, bytes);
    }
    if (error == 0) {
        error = rename_over(temporary, target, 0, true);
        // Wine renames as POSIX does: where `target` has become a name of the
        // same file meanwhile (a concurrent run linked it to the same image),
        // the rename succeeds and leaves the temporary name as it was.
        bool same_file_possible = error == 0 && !source.empty();
        if (error != 0 || same_file_possible) DeleteFileW(temporary.c_str());
    }
    if (error != 0) *why = system_message(error);
    return error == 0;
}

bool remove_file(const fs::path& path, std::string* why) {
    if (DeleteFileW(long_form(path).c_str())) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    *why = system_message(error);
    return false;
}

fs::path resolved_path(const fs::path& path, std::error_code& error) {
    error.clear();
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        error = last_error();
        return {};
    }
    std::wstring final_path;
    bool found = final_path_of(handle, &final_path);
    if (!found) error = last_error();
    CloseHandle(handle);
    if (!found) return {};
    // Back to the plain form the rest of the command compares.
    if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + final_path.substr(8);
    if (final_path.rfind(L"\\\\?\\", 0) == 0) return final_path.substr(4);
    return final_path;
}

fs::file_status target_status(const fs::path& path, std::error_code& error) {
    error.clear();
    HANDLE handle = open_existing(path, FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        if (names_nothing(GetLastError())) return fs::file_status(fs::file_type::not_found);
        error = last_error();
        return fs::file_status(fs::file_type::none);
    }
    // The basic information only: GetFileInformationByHandle asks for the
    // volume too, which costs Wine a call to its mount manager.
    FILE_BASIC_INFO information;
    bool known =
        GetFileInformationByHandleEx(handle, FileBasicInfo, &information, sizeof information);
    if (!known) error = last_error();
    CloseHandle(handle);
    if (!known) return fs::file_status(fs::file_type::none);
    return fs::file_status(information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY
                               ? fs::file_type::directory
                               : fs::file_type::regular);
}

// A reparse point (a symbolic link, a junction, or what Wine makes of a
// symbolic link of the host) counts as a link.
fs::file_status link_status(const fs::path& path, std::error_code& error) {
    error.clear();
    DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (names_nothing(GetLastError())) return fs::file_status(fs::file_type::not_found);
        error = last_error();
        return fs::file_status(fs::file_type::none);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fs::file_status(fs::file_type::symlink);
    return fs::file_status(attributes & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory
                                                                 : fs::file_type::regular);
}
