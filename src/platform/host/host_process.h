#pragma once

// The host stand-in for Windows: a scripted process in which the shim's logic
// runs unchanged. A scenario gives the process parameter block, the files by
// NT path, the console and the outcome of each CreateProcessW attempt; a run
// records every system call in order, with its arguments (unless the scenario
// asks for no records), the stages and the failure kind as the shim marks
// them, and how the process ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launch/run_sequence.h"
#include "launch/stages.h"
#include "platform/windows_services.h"
#include "report/failure.h"
#include "utf8/utf8.h"  // utf8_of, in which the records show UTF-16 texts

struct HostFile {
    std::u16string nt_path;
    std::string content;
    NTSTATUS open_status = STATUS_SUCCESS;
    NTSTATUS read_status = STATUS_SUCCESS;
    // The read of an empty file gives STATUS_END_OF_FILE, as the system's
    // does; or, with this, success and no bytes.
    bool empty_read_succeeds = false;
};

// One CreateProcessW attempt: the child starts and ends with `exit_code`, or
// the call gives zero with `last_error`.
struct HostLaunch {
    bool started;
    uint32_t exit_code_or_error;

    static HostLaunch starts(uint32_t exit_code) { return {true, exit_code}; }
    static HostLaunch refused(uint32_t last_error) { return {false, last_error}; }
};

struct HostScenario {
    std::u16string image_path = u"C:\\p\\node_modules\\.bin\\tool.exe";
    std::u16string command_line = u"tool";
    HANDLE std_input = reinterpret_cast<HANDLE>(0x10);
    HANDLE std_output = reinterpret_cast<HANDLE>(0x14);
    HANDLE std_error = reinterpret_cast<HANDLE>(0x18);
    bool std_error_is_console = false;
    DWORD console_mode = 0x3;
    bool console_mode_settable = true;  // SetConsoleMode gives FALSE when not
    std::vector<HostFile> files;
    std::vector<HostLaunch> launches;
    bool exit_code_readable = true;
    // Last changes to the block, for values no well-formed string gives
    // (a null Buffer with a non-zero Length, an odd Length).
    std::function<void(RTL_USER_PROCESS_PARAMETERS&)> adjust_parameters;
    // Without it the run keeps no `calls`, for a user (pelx) that never
    // shows them; the rest of the run is the same.
    bool records_calls = true;
};

struct HostRun {
    uint32_t exit_code = 0;
    std::vector<std::string> calls;       // one line per system call, in order
    std::string std_error_bytes;          // what reached the standard-error handle
    std::vector<std::u16string> opened;   // the NT path of each NtCreateFile
    std::vector<std::u16string> started;  // lpCommandLine of each CreateProcessW
    std::vector<Operation> stages;        // as each began; the last one is where the run ended
    std::optional<FailureCode> failure;   // the kind the run failed with, if it did
    std::vector<PHANDLER_ROUTINE> control_handlers;  // each SetConsoleCtrlHandler's routine
};

// Runs `body` (shim_main, or one stage) as the scripted process until it ends
// through RtlExitUserProcess. A trap still ends the whole host process.
HostRun run_host_process(const HostScenario& scenario, const std::function<void()>& body);

// The NT path at which the shim started from `image_path` opens its bin
// metadata file, by the shim's own rule; empty where the shim opens none.
// Inline, so that only its users link the shim's logic with the host process.
inline std::u16string metadata_path_of(const std::u16string& image_path) {
    HostScenario scenario;
    scenario.image_path = image_path;
    scenario.records_calls = false;
    HostRun run = run_host_process(scenario, shim_main);
    return run.opened.empty() ? std::u16string() : run.opened.front();
}

// ASCII text as UTF-16, for scenarios.
std::u16string utf16_of(const std::string& ascii);
