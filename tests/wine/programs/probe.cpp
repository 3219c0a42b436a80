// probe.exe: shows what it was started with. On standard output, one item a
// line, each as "name=value" with the value in the escaped form of Output:
//   command_line=      its command line, exactly as GetCommandLineW gives it
//   current_directory= its current directory
//   PROBE_VAR=         the value of PROBE_VAR (no line when it is not set)
//   stdin=             all of standard input (only when PROBE_STDIN is set)
// With PROBE_STDERR set it writes that value and a line feed to standard
// error. It ends with the exit code in PROBE_EXIT (decimal, 0 when unset).

#include "windows_programs/program_support.h"

namespace {

constexpr DWORD text_units = 32768;
constexpr DWORD stdin_bytes = 65536;

char16_t text[text_units];
uint8_t input[stdin_bytes];
Output output;
Output errors;

// The variable's value into `text`, or false when it is not set or empty.
bool variable(const char16_t* name, DWORD* count) {
    *count = GetEnvironmentVariableW(name, text, text_units);
    return *count > 0 && *count < text_units;
}

}  // namespace

extern "C" [[noreturn]] void probe_entry() {
    const char16_t* command_line = GetCommandLineW();
    output.text("command_line=");
    output.escaped(command_line, length_of(command_line));
    output.text("\n");

    DWORD count = GetCurrentDirectoryW(text_units, text);
    output.text("current_directory=");
    output.escaped(text, count < text_units ? count : 0);
    output.text("\n");

    if (variable(u"PROBE_VAR", &count)) {
        output.text("PROBE_VAR=");
        output.escaped(text, count);
        output.text("\n");
    }

    if (variable(u"PROBE_STDIN", &count)) {
        HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
        size_t total = 0;
        DWORD read = 0;
        while (total < stdin_bytes &&
               ReadFile(standard_input, input + total, static_cast<DWORD>(stdin_bytes - total),
                        &read, nullptr) &&
               read > 0) {
            total += read;
        }
        output.text("stdin=");
        output.escaped_bytes(input, total);
        output.text("\n");
    }
    output.write_to(GetStdHandle(STD_OUTPUT_HANDLE));

    if (variable(u"PROBE_STDERR", &count)) {
        errors.escaped(text, count);
        errors.text("\n");
        errors.write_to(GetStdHandle(STD_ERROR_HANDLE));
    }

    uint32_t exit_code = 0;
    if (variable(u"PROBE_EXIT", &count) && !parse_decimal(text, &exit_code)) {
        errors.text("probe: PROBE_EXIT is not a 32-bit decimal number\n");
        errors.write_to(GetStdHandle(STD_ERROR_HANDLE));
        exit_code = 254;
    }
    ExitProcess(exit_code);
}
