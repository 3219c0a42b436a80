// driver.exe starts command lines exactly as they stand, with CreateProcessW,
// and waits for them. A program started from Linux gets a command line
// rebuilt from an argument vector, and its parent sees only 8 bits of its
// exit code; the driver hands over any command line and sees all 32 bits.
//
// driver.exe COMMAND_LINE_FILE RESULT_FILE
//   starts the command line held in COMMAND_LINE_FILE (UTF-16LE, no
//   terminator) on the driver's own standard handles and console, and waits
//   for it without a limit. RESULT_FILE receives one line:
//     exit_code=N            the child's exit code, also the driver's own
//     create_process_error=N CreateProcessW gave zero; N is GetLastError
//
// driver.exe --batch STEM COUNT LIMIT_MS
//   runs COUNT command lines one after the other in this one process, so that
//   a storm of inputs does not pay for a Wine start each. Run I (from 0) starts
//   the command line in STEMI.cmdline with the driver's standard input, its
//   standard output going to the new file STEMI.out and its standard error to
//   STEMI.err, and waits at most LIMIT_MS milliseconds for it. STEMI.result
//   receives one line as above, or
//     timed_out              the child was still running after LIMIT_MS and
//                            was ended with TerminateProcess
//   The driver then exits with 0.
//
// driver.exe --loop STEM COUNT LIMIT_MS STOP_FILE
//   starts the command lines STEM0.cmdline to STEM{COUNT-1}.cmdline in turn,
//   over and over, until the file STOP_FILE exists, so that a test can start
//   shims all the while another program writes them. Each start is made as
//   a run of a batch is (its files STEMI.out and STEMI.err made anew for it).
//   STEM.log receives, for every start, the line
//     I BEGAN ENDED OUT_COUNT ERR_COUNT RESULT
//   and then the first OUT_COUNT bytes of its standard output and the first
//   ERR_COUNT of its standard error: I is the number of the command line,
//   BEGAN and ENDED the system time (100 ns units since 1601) before
//   CreateProcessW and once the child had ended, RESULT one of the result
//   lines above. The driver then exits with 0.
//
// On a console the driver outlives a Ctrl+C, which its child gets as well,
// so that it can tell how the child ended.
//
// Its own troubles go to standard error, with exit code 250.

#include "windows_programs/program_support.h"

namespace {

constexpr DWORD command_line_units = 32768;
constexpr DWORD path_units = 32768;
constexpr DWORD driver_trouble = 250;
// The exit code a child ended for taking too long is given; the result file,
// not this value, tells the host what happened.
constexpr DWORD timed_out_exit_code = 251;

char16_t command_line[command_line_units + 1];
char16_t word[5][path_units];
char16_t path[path_units];
Output result;
Output errors;

[[noreturn]] void trouble(const char* what) {
    errors.text("driver: ");
    errors.text(what);
    errors.text("\n");
    errors.write_to(GetStdHandle(STD_ERROR_HANDLE));
    ExitProcess(driver_trouble);
}

// A handler, not the inherited flag that ignores Ctrl+C: the child keeps its
// own choice.
BOOL outlive_ctrl_c(DWORD control_type) { return control_type == CTRL_C_EVENT ? TRUE : 0; }

bool same_text(const char16_t* text, const char16_t* expected) {
    while (*text && *text == *expected) {
        ++text;
        ++expected;
    }
    return *text == *expected;
}

// The whole file into `command_line`, NUL-terminated.
void read_command_line(const char16_t* file_name) {
    HANDLE file = CreateFileW(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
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

void write_result(const char16_t* file_name) {
    HANDLE file = CreateFileW(file_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) trouble("cannot create the result file");
    result.write_to(file);
    CloseHandle(file);
}

void put_result(const char* key, DWORD value) {
    result.text(key);
    result.decimal(value);
    result.text("\n");
}

// Starts `command_line` with the given standard handles; false, with the
// error in the result, when CreateProcessW gives zero.
bool start(HANDLE std_input, HANDLE std_output, HANDLE std_error, PROCESS_INFORMATION* child) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = std_input;
    startup.hStdOutput = std_output;
    startup.hStdError = std_error;
    *child = PROCESS_INFORMATION{};
    if (CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       child)) {
        return true;
    }
    put_result("create_process_error=", GetLastError());
    return false;
}

[[noreturn]] void run_one(const char16_t* command_line_file, const char16_t* result_file) {
    read_command_line(command_line_file);
    PROCESS_INFORMATION child;
    if (!start(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
               GetStdHandle(STD_ERROR_HANDLE), &child)) {
        write_result(result_file);
        ExitProcess(driver_trouble);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child.hProcess, &exit_code)) trouble("GetExitCodeProcess failed");
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    put_result("exit_code=", exit_code);
    write_result(result_file);
    ExitProcess(exit_code);
}

// STEM, the run's number (where `numbered`) and the extension, into `path`.
const char16_t* path_of(const char16_t* stem, bool numbered, uint32_t run, const char* extension) {
    size_t count = 0;
    auto put = [&](char16_t unit) {
        if (count + 1 >= path_units) trouble("a batch file name is too long");
        path[count++] = unit;
    };
    for (const char16_t* unit = stem; *unit; ++unit) put(*unit);
    char digits[10];
    size_t digit_count = 0;
    do {
        digits[digit_count++] = static_cast<char>('0' + run % 10);
        run /= 10;
    } while (numbered && run != 0);
    while (numbered && digit_count > 0) put(static_cast<char16_t>(digits[--digit_count]));
    for (const char* unit = extension; *unit; ++unit) put(static_cast<char16_t>(*unit));
    path[count] = 0;
    return path;
}
const char16_t* path_of(const char16_t* stem, uint32_t run, const char* extension) {
    return path_of(stem, true, run, extension);
}

// A new file for the child to write to, inherited as one of its standard handles.
HANDLE output_file(const char16_t* file_name) {
    SECURITY_ATTRIBUTES inherited = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = CreateFileW(file_name, GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) trouble("cannot create an output file of the batch");
    return file;
}

// Waits at most `limit_ms` for a started run, ending it at the limit, and
// puts its result line.
void wait_for(const PROCESS_INFORMATION& child, uint32_t limit_ms) {
    if (WaitForSingleObject(child.hProcess, limit_ms) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, timed_out_exit_code);
        WaitForSingleObject(child.hProcess, INFINITE);
        result.text("timed_out\n");
    } else {
        DWORD exit_code = 0;
        if (!GetExitCodeProcess(child.hProcess, &exit_code)) trouble("GetExitCodeProcess failed");
        put_result("exit_code=", exit_code);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

[[noreturn]] void run_batch(const char16_t* stem, uint32_t count, uint32_t limit_ms) {
    for (uint32_t run = 0; run < count; ++run) {
        read_command_line(path_of(stem, run, ".cmdline"));
        HANDLE std_output = output_file(path_of(stem, run, ".out"));
        HANDLE std_error = output_file(path_of(stem, run, ".err"));
        PROCESS_INFORMATION child;
        if (start(GetStdHandle(STD_INPUT_HANDLE), std_output, std_error, &child)) {
            wait_for(child, limit_ms);
        }
        CloseHandle(std_output);
        CloseHandle(std_error);
        write_result(path_of(stem, run, ".result"));
    }
    ExitProcess(0);
}

// What one start of the loop wrote, read back from its file.
struct Written {
    char bytes[16384];
    DWORD count;
};
Written started_output;
Written started_errors;
Output record;

void read_back(const char16_t* file_name, Written* into) {
    HANDLE file = CreateFileW(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) trouble("cannot read back an output file of the loop");
    into->count = 0;
    DWORD read = 0;
    while (into->count < sizeof(into->bytes) &&
           ReadFile(file, into->bytes + into->count, sizeof(into->bytes) - into->count, &read,
                    nullptr) &&
           read > 0) {
        into->count += read;
    }
    CloseHandle(file);
}

[[noreturn]] void run_loop(const char16_t* stem, uint32_t count, uint32_t limit_ms,
                           const char16_t* stop_file) {
    HANDLE log = CreateFileW(path_of(stem, false, 0, ".log"), GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) trouble("cannot create the log of the loop");
    for (uint32_t run = 0; GetFileAttributesW(stop_file) == INVALID_FILE_ATTRIBUTES;
         run = (run + 1) % count) {
        read_command_line(path_of(stem, run, ".cmdline"));
        HANDLE std_output = output_file(path_of(stem, run, ".out"));
        HANDLE std_error = output_file(path_of(stem, run, ".err"));
        uint64_t began = 0;
        uint64_t ended = 0;
        GetSystemTimePreciseAsFileTime(&began);
        PROCESS_INFORMATION child;
        if (start(GetStdHandle(STD_INPUT_HANDLE), std_output, std_error, &child)) {
            wait_for(child, limit_ms);
        }
        GetSystemTimePreciseAsFileTime(&ended);
        CloseHandle(std_output);
        CloseHandle(std_error);
        read_back(path_of(stem, run, ".out"), &started_output);
        read_back(path_of(stem, run, ".err"), &started_errors);
        const uint64_t fields[] = {run, began, ended, started_output.count, started_errors.count};
        for (uint64_t field : fields) {
            record.decimal(field);
            record.text(" ");
        }
        record.write_to(log);
        result.write_to(log);
        record.bytes(started_output.bytes, started_output.count);
        record.bytes(started_errors.bytes, started_errors.count);
        record.write_to(log);
    }
    CloseHandle(log);
    ExitProcess(0);
}

}  // namespace

extern "C" [[noreturn]] void driver_entry() {
    SetConsoleCtrlHandler(outlive_ctrl_c, TRUE);
    const char16_t* own = GetCommandLineW();
    // The driver's own name, then at most five words; a sixth is one too many.
    size_t words = 0;
    while (words < 6 && next_word(own, words == 0 ? path : word[words - 1], path_units)) ++words;
    if (next_word(own, path, path_units)) words = 0;
    uint32_t count = 0;
    uint32_t limit_ms = 0;
    if (words == 3 && !same_text(word[0], u"--batch")) run_one(word[0], word[1]);
    if (words == 5 && same_text(word[0], u"--batch") && parse_decimal(word[2], &count) &&
        parse_decimal(word[3], &limit_ms)) {
        run_batch(word[1], count, limit_ms);
    }
    if (words == 6 && same_text(word[0], u"--loop") && parse_decimal(word[2], &count) &&
        count > 0 && parse_decimal(word[3], &limit_ms)) {
        run_loop(word[1], count, limit_ms, word[4]);
    }
    trouble(
        "usage: driver.exe COMMAND_LINE_FILE RESULT_FILE\n"
        "       driver.exe --batch STEM COUNT LIMIT_MS\n"
        "       driver.exe --loop STEM COUNT LIMIT_MS STOP_FILE");
}
