// What one look at a name costs a Windows program in a directory of many
// entries: asking for the attributes of a name that is there and of one that
// is not, making new files (with and without FILE_FLAG_POSIX_SEMANTICS),
// and listing the directory once. Under Wine a name that is not there, in
// the case given, is looked for in every entry of its directory, since a
// Windows name matches in any case.
//
//   lookup_cost.exe DIRECTORY ENTRIES...
//   lookup_cost.exe DIRECTORY --fill FILES...
//
// For each count of entries, DIRECTORY\nENTRIES is filled with that many
// files (made here, then left), and each operation is timed over 200 names.
// With --fill, each count of files is made, one by one, in a new directory
// of its own (DIRECTORY\fillFILES-K), and the whole is timed: the least a
// writer of that many new files in one directory pays.
// Built by hand (see docs/performance.md): it measures, it is not shipped.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int timed_names = 200;

double seconds_now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::wstring name_in(const std::wstring& directory, const wchar_t* kind, int index) {
    return directory + L"\\" + kind + std::to_wstring(index) + L".pelx";
}

bool make_file(const std::wstring& path, DWORD flags) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    return true;
}

int fill(const std::wstring& root, int argc, wchar_t** argv) {
    for (int arg = 3; arg < argc; ++arg) {
        int files = std::wcstol(argv[arg], nullptr, 10);
        std::wstring directory = root + L"\\fill" + argv[arg] + L"-" + std::to_wstring(arg);
        if (!CreateDirectoryW(directory.c_str(), nullptr)) return 1;
        double started = seconds_now();
        for (int index = 0; index < files; ++index) {
            if (!make_file(name_in(directory, L"new", index), 0)) return 1;
        }
        std::printf("fill %d %.3f\n", files, seconds_now() - started);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: lookup_cost.exe DIRECTORY ENTRIES...\n"
                     "       lookup_cost.exe DIRECTORY --fill FILES...\n");
        return 2;
    }
    if (std::wcscmp(argv[2], L"--fill") == 0) return fill(argv[1], argc, argv);
    std::printf("%8s %14s %14s %14s %14s %14s\n", "entries", "attr present", "attr missing",
                "create new", "create posix", "list all");
    for (int arg = 2; arg < argc; ++arg) {
        int entries = std::wcstol(argv[arg], nullptr, 10);
        std::wstring directory = std::wstring(argv[1]) + L"\\n" + argv[arg];
        CreateDirectoryW(directory.c_str(), nullptr);
        for (int index = 0; index < entries; ++index) {
            make_file(name_in(directory, L"entry", index), 0);
        }
        double per_op[5] = {};
        double started = seconds_now();
        for (int index = 0; index < timed_names; ++index) {
            GetFileAttributesW(
                name_in(directory, L"entry", index % (entries ? entries : 1)).c_str());
        }
        per_op[0] = seconds_now() - started;
        started = seconds_now();
        for (int index = 0; index < timed_names; ++index) {
            GetFileAttributesW(name_in(directory, L"missing", index).c_str());
        }
        per_op[1] = seconds_now() - started;
        started = seconds_now();
        for (int index = 0; index < timed_names; ++index) {
            if (!make_file(name_in(directory, L"new", index), 0)) return 1;
        }
        per_op[2] = seconds_now() - started;
        started = seconds_now();
        for (int index = 0; index < timed_names; ++index) {
            if (!make_file(name_in(directory, L"posix", index), FILE_FLAG_POSIX_SEMANTICS))
                return 1;
        }
        per_op[3] = seconds_now() - started;
        started = seconds_now();
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
        int listed = 0;
        if (search != INVALID_HANDLE_VALUE) {
            do ++listed;
            while (FindNextFileW(search, &found));
            FindClose(search);
        }
        per_op[4] = seconds_now() - started;
        std::printf("%8d %11.1f us %11.1f us %11.1f us %11.1f us %11.1f us  (%d listed)\n", entries,
                    1e6 * per_op[0] / timed_names, 1e6 * per_op[1] / timed_names,
                    1e6 * per_op[2] / timed_names, 1e6 * per_op[3] / timed_names, 1e6 * per_op[4],
                    listed);
    }
    return 0;
}
