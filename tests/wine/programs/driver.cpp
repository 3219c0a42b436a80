// driver.exe COMMAND_LINE_FILE RESULT_FILE: starts the command line held in
// COMMAND_LINE_FILE (UTF-16LE, no terminator) exactly as it stands, with
// CreateProcessW, on its own standard handles and console, and waits for it.
// A program started from Linux gets a command line rebuilt from an argument
// vector, and its parent sees only 8 bits of its exit code; the driver hands
// over any command line and sees all 32 bits. RESULT_FILE receives one line:
//   exit_code=N            the child's exit code, also the driver's own
//   create_process_error=N CreateProcessW gave zero; N is GetLastError
// Its own troubles go to standard error, with exit code 250.

#include "program_support.h"

namespace {

constexpr DWORD command_line_units = 32768;
constexpr DWORD path_units = 32768;
constexpr DWORD driver_trouble = 250;

char16_t command_line[command_line_units + 1];
char16_t program[path_units];
char16_t command_line_file[path_units];
char16_t result_file[path_units];
Output result;
Output errors;

[[noreturn]] void trouble(const char* what) {
    errors.text("driver: ");
    errors.text(what);
    errors.text("\n");
    errors.write_to(GetStdHandle(STD_ERROR_HANDLE));
    ExitProcess(driver_trouble);
}

// The whole file into `command_line`, NUL-terminated.
void read_command_line() {
    HANDLE file = CreateFileW(command_line_file, GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) trouble("cannot open the command line file");
    char* bytes = reinterpret_cast<char*>(command_line);
    DWORD total = 0;
    DWORD read = 0;
    constexpr DWORD capacity = command_line_units * 2;
    while (total < capacity && ReadFile(file, bytes + total, capacity - total, &read, nullptr) &&
           read > 0) {
        total += read;
    }
    CloseHandle(file);
    if (total % 2 != 0) trouble("the command line file holds an odd number of bytes");
    command_line[total / 2] = 0;
}

void write_result() {
    HANDLE file = CreateFileW(result_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) trouble("cannot create the result file");
    result.write_to(file);
    CloseHandle(file);
}

}  // namespace

extern "C" [[noreturn]] void driver_entry() {
    const char16_t* own = GetCommandLineW();
    if (!next_word(own, program, path_units) ||
        !next_word(own, command_line_file, path_units) ||
        !next_word(own, result_file, path_units)) {
        trouble("usage: driver.exe COMMAND_LINE_FILE RESULT_FILE");
    }
    read_command_line();

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child)) {
        result.text("create_process_error=");
        result.decimal(GetLastError());
        result.text("\n");
        write_result();
        ExitProcess(driver_trouble);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child.hProcess, &exit_code)) trouble("GetExitCodeProcess failed");
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    result.text("exit_code=");
    result.decimal(exit_code);
    result.text("\n");
    write_result();
    ExitProcess(exit_code);
}
