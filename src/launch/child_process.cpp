#include "src/launch/child_process.h"

#include "src/report/error_output.h"

void launch_child(CommandLine command_line, BinFlags flags, HANDLE std_input, HANDLE std_output,
                  HANDLE std_error) {
    PROCESS_INFORMATION process = {};
    STARTUPINFOW startup = {};
    startup.cb = sizeof(STARTUPINFOW);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = std_input;
    startup.hStdOutput = std_output;
    startup.hStdError = std_error;

    // Set before the child exists, so that a Ctrl+C during the start or the wait does not end the
    // shim ahead of its child.
    SetConsoleCtrlHandler(ctrl_handler, TRUE);

    char16_t* line = command_line.units;
    char16_t* current = line;
    for (bool retry = false;; retry = true) {
        if (CreateProcessW(nullptr, current, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process)) {
            break;
        }
        DWORD error = GetLastError() & 0xFFFF;
        if (error != ERROR_FILE_NOT_FOUND) {
            fail_with(error == ERROR_ELEVATION_REQUIRED ? FailureCode::elevation_required
                                                        : FailureCode::create_process_failed);
        }
        if (!(flags & has_interpreter)) fail_with(FailureCode::executable_not_found);
        // Tested before the rewrite below: the node flag is still set on the second pass, so
        // without this line the loop would not end.
        if (retry) fail_with(FailureCode::runtime_not_installed);
        if ((flags & interpreter_is_node) && command_line.count >= 5) {
            // "node ..." becomes " pel ..." in place; starting one unit later
            // leaves "pel ..." with the rest, NUL included, untouched.
            line[1] = u'p';
            line[2] = u'e';
            line[3] = u'l';
            current = line + 1;
            continue;
        }
        if (flags & interpreter_is_runtime) fail_with(FailureCode::runtime_not_installed);
        fail(Failure{FailureCode::interpreter_not_found,
                     interpreter_name_of(WideSlice{line, command_line.count})});
    }

    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 255;  // kept when the exit code cannot be read
    GetExitCodeProcess(process.hProcess, &exit_code);
    NtClose(process.hProcess);
    NtClose(process.hThread);
    RtlExitUserProcess(static_cast<NTSTATUS>(exit_code));
}

BOOL ctrl_handler(DWORD control_type) { return control_type == CTRL_C_EVENT ? TRUE : FALSE; }

WideSlice interpreter_name_of(WideSlice command_line) {
    // An empty line is kept apart because count - 1 would wrap round.
    size_t before_nul = command_line.count == 0 ? 0 : command_line.count - 1;
    for (size_t unit = 0; unit < before_nul; ++unit) {
        if (command_line.units[unit] == u' ') return WideSlice{command_line.units, unit};
    }
    return WideSlice{command_line.units, before_nul};
}
