#pragma once

// The scripted process: Windows played by a script, in which the shim's own
// logic runs unchanged. It is pelx's engine (what pelx says of a bin metadata
// file is what shim_main does with it here) and the tests' Windows. A script
// gives the process parameter block, the files by NT path, the console and
// the outcome of each CreateProcessW attempt; a run hands back how the
// process ended, what each stage produced, the stages and the failure kind as
// the shim marks them, and tells an observer, where the script names one,
// every system call in order with its arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/text/utf8.h"  // utf8_of, in which the records show UTF-16 texts
#include "src/format/metadata_layout.h"
#include "src/launch/run_sequence.h"
#include "src/launch/stages.h"
#include "src/platform/windows_services.h"
#include "src/report/failure.h"

struct ScriptedFile {
    // The NT path the file is opened by; empty: any path, so that a script
    // can hand the shim its bin metadata wherever the shim looks for it.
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
struct ScriptedLaunch {
    bool started;
    uint32_t exit_code_or_error;

    static ScriptedLaunch starts(uint32_t exit_code) { return {true, exit_code}; }
    static ScriptedLaunch fails(uint32_t last_error) { return {false, last_error}; }
};

// Told of each system call as it is made: its name and arguments in one line.
using CallObserver = std::function<void(const std::string& call)>;

struct ProcessScript {
    std::u16string image_path = u"C:\\p\\node_modules\\.bin\\tool.exe";
    std::u16string command_line = u"tool";
    HANDLE std_input = reinterpret_cast<HANDLE>(0x10);
    HANDLE std_output = reinterpret_cast<HANDLE>(0x14);
    HANDLE std_error = reinterpret_cast<HANDLE>(0x18);
    bool std_error_is_console = false;
    DWORD console_mode = 0x3;
    bool console_mode_settable = true;  // SetConsoleMode gives FALSE when not
    std::vector<ScriptedFile> files;
    std::vector<ScriptedLaunch> launches;
    bool exit_code_readable = true;
    // Last changes to the block, for values no well-formed string gives
    // (a null Buffer with a non-zero Length, an odd Length).
    std::function<void(RTL_USER_PROCESS_PARAMETERS&)> adjust_parameters;
    // Without one, no line of a call is made (pelx never shows them).
    CallObserver observe_call;
};

// The bin metadata as decode_bin_metadata handed it on.
struct DecodedMetadata {
    std::u16string target;  // as stored: the path and, normally, its closing quote
    std::u16string interpreter;
    BinFlags flags;
};

struct ScriptedRun {
    uint32_t exit_code = 0;
    std::string std_error_bytes;          // what reached the standard-error handle
    std::vector<std::u16string> opened;   // the NT path of each NtCreateFile
    std::vector<std::u16string> started;  // lpCommandLine of each CreateProcessW
    std::vector<Operation> stages;        // as each began; the last one is where the run ended
    std::optional<FailureCode> failure;   // the kind the run failed with, if it did
    std::vector<PHANDLER_ROUTINE> control_handlers;  // each SetConsoleCtrlHandler's routine
    // What the stages handed on, for each stage that finished.
    std::optional<std::u16string> argument_tail;
    std::optional<std::u16string> node_modules_dir;
    std::optional<DecodedMetadata> metadata;
    // The parts build_command_line joined, or found too long to join.
    std::optional<std::vector<std::u16string>> command_line_parts;
};

// Runs `body` (shim_main, or one stage) as the scripted process until it ends
// through RtlExitUserProcess. A trap still ends the whole host process.
ScriptedRun run_scripted_process(const ProcessScript& script, const std::function<void()>& body);

// ASCII text as UTF-16, for scripts.
std::u16string utf16_of(const std::string& ascii);
