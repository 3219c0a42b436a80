// The writing in a directory of shims of pelx.exe's file layer, in the order
// of file_access.h; pelx write's one file is in atomic_write.cpp.

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "lib/engine/fault_seam.h"
#include "lib/engine/file_access.h"
#include "lib/engine/windows/file_io.h"
#include "lib/engine/windows/wide_path.h"
#include "src/format/metadata_layout.h"

namespace fs = std::filesystem;
using namespace windows_files;

namespace {

// The fault seam (engine/fault_seam.h), before each call of the writing in a
// directory of shims that changes the file system: false, with the seam's
// error as the last error, where the call is not to be made.
bool passes_seam(const char* call, const std::wstring& name) {
    DWORD error = fault_at(call, name.c_str());
    if (error != 0) SetLastError(error);
    return error == 0;
}

// The seam's error where ntdll's call would give a status: the Win32 error
// in the status form that RtlNtStatusToDosError gives back (FACILITY_NTWIN32).
NTSTATUS status_of_seam() { return static_cast<NTSTATUS>(0xC0070000 | GetLastError()); }

// A new file at the \\?\ path `path` with `bytes`; gives 0 or the error.
DWORD write_new(const std::wstring& path, const std::string& bytes) {
    HANDLE file = passes_seam("create", path)
                      ? CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr)
                      : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = passes_seam("write", path) ? write_all(file, bytes) : GetLastError();
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error != 0 && passes_seam("remove", path)) DeleteFileW(path.c_str());
    return error;
}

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
constexpr NTSTATUS status_no_such_file = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS status_object_name_invalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS status_name_collision = static_cast<NTSTATUS>(0xC0000035);

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE directory, HANDLE event, void* apc_routine,
                                               void* apc_context, IO_STATUS_BLOCK* io,
                                               void* information, ULONG length,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single_entry,
                                               UNICODE_STRING* file_name, BOOLEAN restart_scan);

DWORD error_of(NTSTATUS status) { return RtlNtStatusToDosError(status); }

// A \\?\ path in the form ntdll takes with no directory handle: \??\ and
// the rest.
std::wstring nt_path_of(const std::wstring& long_path) { return L"\\??\\" + long_path.substr(4); }

// The name `name` of `directory` in that form, from the \\?\ form
// open_directory keeps.
std::wstring whole_nt_path(const OpenDirectory& directory, const std::wstring& name) {
    return nt_path_of(directory.path.native() + L"\\" + name);
}

// Opens or creates the file `name` in the open directory `directory`. A name
// the listing found is opened relative to the directory, which spares the
// system the walk of its whole path. A new name is given whole: Wine looks up
// a name given relative to a handle under one lock of the whole process, and a
// name it does not find costs it a scan of all of the directory (for the name
// in another case), so under that lock the creates of several threads went one
// at a time. Names are asked for in their exact case: every name given here is
// one the listing spelled, or one it found in no case at all.
NTSTATUS open_in(const OpenDirectory& directory, const std::string& name, ACCESS_MASK access,
                 ULONG disposition, HANDLE* file) {
    std::wstring wide;
    if (!wide_of_utf8(name, &wide)) return status_object_name_invalid;
    bool new_name = disposition == FILE_CREATE;
    if (new_name) wide = whole_nt_path(directory, wide);
    if (wide.size() > unicode_string_units) return status_object_name_invalid;
    if (new_name && !passes_seam("create", wide)) return status_of_seam();
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = text.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, 0,
                               new_name ? nullptr : reinterpret_cast<HANDLE>(directory.handle),
                               nullptr);
    IO_STATUS_BLOCK io;
    return NtCreateFile(file, access | SYNCHRONIZE, &attributes, &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, share_all, disposition,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Gives the open `file` the new name `whole`, a path in the form ntdll
// takes with no directory handle (nt_path_of's): a hard link of it
// (file_link_information) or its rename (FileRenameInformation), whose
// records have one layout. Never over a name that exists.
NTSTATUS give_name(HANDLE file, const std::wstring& whole, FILE_INFORMATION_CLASS kind) {
    static_assert(offsetof(FILE_LINK_INFORMATION, FileName) ==
                  offsetof(FILE_RENAME_INFORMATION, FileName));
    if (!passes_seam(kind == FileRenameInformation ? "rename" : "link", whole)) {
        return status_of_seam();
    }
    std::vector<LONGLONG> buffer(
        (sizeof(FILE_LINK_INFORMATION) + whole.size() * sizeof(wchar_t)) / sizeof(LONGLONG) + 1);
    auto* link = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    link->ReplaceIfExists = FALSE;
    link->RootDirectory = nullptr;
    link->FileNameLength = static_cast<ULONG>(whole.size() * sizeof(wchar_t));
    std::memcpy(link->FileName, whole.data(), link->FileNameLength);
    IO_STATUS_BLOCK io;
    return NtSetInformationFile(file, &io, link,
                                static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)), kind);
}

// Opens `directory` and keeps its \\?\ form, which every whole path of a
// name in it begins with. The flag that lets CreateFileW open a directory
// opens a file as well: one is refused here as no directory.
bool open_directory(const fs::path& directory, OpenDirectory* opened, DWORD* error) {
    std::wstring long_path = long_form(directory);
    HANDLE handle = CreateFileW(long_path.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, share_all,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information;
    *error = GetFileInformationByHandle(handle, &information) ? 0 : GetLastError();
    if (*error == 0 && !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ERROR_DIRECTORY;
    }
    if (*error != 0) {
        CloseHandle(handle);
        return false;
    }
    opened->path = long_path;
    opened->handle = reinterpret_cast<intptr_t>(handle);
    return true;
}

}  // namespace

// ---- Writing in a directory of shims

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
            reinterpret_cast<HANDLE>(opened->handle), nullptr, nullptr, nullptr, &io, buffer.data(),
            static_cast<ULONG>(buffer.size() * sizeof(LONGLONG)), FileIdFullDirectoryInformation,
            FALSE, nullptr, first);
        // No entry at all (not even "." and "..", as at a drive's root) is
        // told at the first query by the status of no such file.
        if (status == status_no_more_files || (first && status == status_no_such_file)) {
            return true;
        }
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
    if (!passes_seam("mkdir", long_path)) {
        *why = system_message(GetLastError());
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

namespace {

// Where a hard link fails because none can be made here (a file system
// without them, a file of too many links, a file or folder the link may not
// be made of; Wine gives access denied where the system protects a link) or
// its file is gone, a copy takes its place; any other failure (a full disk,
// an I/O error) would fail the copy too, and is the write's own.
bool makes_no_link(DWORD error) {
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_TOO_MANY_LINKS || error == ERROR_NOT_SAME_DEVICE ||
           error == ERROR_ACCESS_DENIED || names_nothing(error);
}

}  // namespace

// With `whole`, the file is created under a temporary name and given its own
// name while it is still open, never over a name that exists: a rename of the
// open file, which needs no further open.
Created create_new_in(const OpenDirectory& directory, const std::string& name,
                      const std::string& bytes, bool whole, std::string* why) {
    std::wstring wide;  // as open_in takes it, where it converts
    wide_of_utf8(name, &wide);
    HANDLE file = INVALID_HANDLE_VALUE;
    NTSTATUS status = 0;
    for (int attempt = 0; attempt <= 100; ++attempt) {
        status = open_in(directory, whole ? temporary_name(name, "tmp") : name,
                         GENERIC_WRITE | DELETE, FILE_CREATE, &file);
        if (status != status_name_collision || !whole) break;
    }
    if (status < 0) {
        DWORD error = error_of(status);
        if (is_exists_error(error) && !whole) return Created::exists;
        *why = system_message(error);
        return Created::failed;
    }
    DWORD error = passes_seam("write", wide) ? write_all(file, bytes) : GetLastError();
    if (error == 0 && whole) {
        error = error_of(give_name(file, whole_nt_path(directory, wide), FileRenameInformation));
    }
    if (error != 0 && passes_seam("remove", wide)) {
        // Marked for removal while it is still open: it goes as it is closed.
        FILE_DISPOSITION_INFO removal{TRUE};
        SetFileInformationByHandle(file, FileDispositionInfo, &removal, sizeof removal);
    }
    if (!CloseHandle(file) && error == 0) error = GetLastError();
    if (error == 0) return Created::created;
    if (is_exists_error(error) && whole) return Created::exists;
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
            return makes_no_link(error_of(status)) ? Created::no_link : Created::failed;
        }
        source->handle = reinterpret_cast<intptr_t>(file);
        source->name = existing;
    }
    std::wstring wide;
    if (!wide_of_utf8(name, &wide)) {
        *why = system_message(ERROR_INVALID_NAME);
        return Created::failed;
    }
    // A new name, given whole as open_in gives one.
    NTSTATUS status =
        give_name(reinterpret_cast<HANDLE>(source->handle), whole_nt_path(directory, wide),
                  static_cast<FILE_INFORMATION_CLASS>(file_link_information));
    if (status >= 0) return Created::created;
    DWORD error = error_of(status);
    if (is_exists_error(error)) return Created::exists;
    *why = system_message(error);
    return makes_no_link(error) ? Created::no_link : Created::failed;
}

bool replace_file(const fs::path& path, const std::string& bytes, const fs::path& link_from,
                  std::string* why) {
    std::wstring target = long_form(path);
    std::string ignored;  // what cannot be looked at fails at the rename, with its reason
    fs::file_type type = link_type(path, &ignored);
    if (type == fs::file_type::directory || type == fs::file_type::symlink) {
        *why = type == fs::file_type::directory ? "it is a directory" : "it is a symbolic link";
        return false;
    }
    std::wstring source = link_from.empty() ? std::wstring() : long_form(link_from);
    DWORD error = ERROR_FILE_EXISTS;
    std::wstring temporary;
    for (int attempt = 0; is_exists_error(error) && attempt < 100; ++attempt) {
        temporary = temporary_beside(target, "tmp", true);
        error = ERROR_NOT_SUPPORTED;
        if (!source.empty()) {
            error = passes_seam("link", temporary) &&
                            CreateHardLinkW(temporary.c_str(), source.c_str(), nullptr)
                        ? 0
                        : GetLastError();
        }
        // No hard link here: a copy.
        if (error != 0 && (source.empty() || makes_no_link(error))) {
            error = write_new(temporary, bytes);
        }
    }
    if (error == 0) {
        error = passes_seam("rename", target) ? rename_over(temporary, target, 0, true)
                                              : GetLastError();
        // Wine renames as POSIX does: where `target` has become a name of the
        // same file meanwhile (a concurrent run linked it to the same image),
        // the rename succeeds and leaves the temporary name as it was.
        bool same_file_possible = error == 0 && !source.empty();
        if ((error != 0 || same_file_possible) && passes_seam("remove", temporary)) {
            DeleteFileW(temporary.c_str());
        }
    }
    if (error != 0) *why = system_message(error);
    return error == 0;
}

// The file is renamed aside before it is marked for removal, which takes
// effect only as it is closed: Windows refuses to remove a running image (and
// every other name of its file) but renames it, and Wine unlinks a file at its
// close, where a failure (a directory that may not change) is lost and
// DeleteFileW has already said it succeeded. A rename fails there and then,
// and its failure is the reason given. What stays under the name put aside
// is removed by a later run.
bool remove_file(const fs::path& path, std::string* why) {
    std::wstring target = long_form(path);
    HANDLE file = CreateFileW(target.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        *why = system_message(error);
        return false;
    }
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; is_exists_error(error) && attempt < 100; ++attempt) {
        std::wstring aside = temporary_beside(target, "old", false);
        error = error_of(give_name(file, nt_path_of(aside), FileRenameInformation));
    }
    if (error == 0) {
        FILE_DISPOSITION_INFO removal{TRUE};
        BY_HANDLE_FILE_INFORMATION information;
        // A read-only file refuses its removal as a running image does, but
        // no later run could remove it either: it gets its name back, and
        // the removal fails.
        if (!(passes_seam("remove", target) &&
              SetFileInformationByHandle(file, FileDispositionInfo, &removal, sizeof removal)) &&
            GetFileInformationByHandle(file, &information) &&
            (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
            give_name(file, nt_path_of(target), FileRenameInformation);
            *why = "it is read-only";
            CloseHandle(file);
            return false;
        }
    }
    CloseHandle(file);
    if (error != 0) *why = system_message(error);
    return error == 0;
}

bool process_is_running(uint64_t id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

uint64_t this_process_id() { return GetCurrentProcessId(); }
