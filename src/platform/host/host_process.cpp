/*
 * Runs shim code on the host against a scripted scenario, with definitions of the Windows calls
 * that answer from the scenario and log their arguments. run_host_process builds the parameter
 * block, PEB and TEB in its own frame, points the thread's `current` at them and calls the body.
 * Each system call finds its state through process(), notes itself in the HostRun and takes its
 * answer from the scenario's files, launches or console settings. The body has to end through
 * RtlExitUserProcess, whose exception unwinds to run_host_process and becomes the exit code. A
 * call on a thread with no run in progress aborts.
 */
#include "platform/host/host_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launch/run_sequence.h"
#include "report/error_output.h"

namespace {

// Thrown by RtlExitUserProcess and caught in run_host_process, so an exit leaves the body from
// whatever depth it is made at. A catch-all handler in the body that did not rethrow would keep
// the run from ending.
struct ProcessExit {
    uint32_t code;
};

// Points into the scenario's `files`, so that vector must stay unchanged during the run. The
// entry's position in open_files determines its handle.
struct OpenFile {
    const HostFile* file;
};

// The process being run; only one runs at a time on a thread.
struct HostProcess {
    const HostScenario* scenario = nullptr;
    HostRun* run = nullptr;
    // The parameter block's strings point into these two copies, so they must not be changed once
    // described.
    std::u16string image_path;
    std::u16string command_line;
    RTL_USER_PROCESS_PARAMETERS parameters{};
    PEB peb{};
    TEB teb{};
    std::vector<OpenFile> open_files;
    size_t launch_attempts = 0;
    // Set only by a refused CreateProcessW: 0 until the first refusal, and kept when a later
    // attempt starts.
    DWORD last_error = 0;
    uint32_t child_exit_code = 0;
};

// Each thread's own: pelx checks the bin metadata of many commands at once.
thread_local HostProcess* current = nullptr;

HostProcess& process() {
    if (current == nullptr) {
        std::fprintf(stderr, "host process: system call outside run_host_process\n");
        std::abort();
    }
    return *current;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string hex(const void* pointer) { return hex(reinterpret_cast<uintptr_t>(pointer)); }

// Whether the run keeps its calls; a record is built only when it does.
bool recording() { return process().scenario->records_calls; }

void record(std::string call) { process().run->calls.push_back(std::move(call)); }

// In the Windows layout Pointer shares its storage with Status, so these two comparisons cover the
// block. Meaningful only before a call fills the block in.
bool zeroed(const IO_STATUS_BLOCK* io_status) {
    return io_status->Pointer == nullptr && io_status->Information == 0;
}

// File handles go up by 4 from 0x100: the first open gets 0x100, the third 0x108. The child's
// handles begin at 0x200, which leaves 64 numbers for opens before the ranges meet.
constexpr uintptr_t first_file_handle = 0x100;
constexpr uintptr_t child_process_handle = 0x200;
constexpr uintptr_t child_thread_handle = 0x204;

}  // namespace

std::u16string utf16_of(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

HostRun run_host_process(const HostScenario& scenario, const std::function<void()>& body) {
    HostRun run;
    HostProcess host;
    host.scenario = &scenario;
    host.run = &run;
    host.image_path = scenario.image_path;
    host.command_line = scenario.command_line;
    // Lengths are in bytes and Length leaves out the terminator: u"tool" gets Length 8 and
    // MaximumLength 10. The parameter is a reference because the result points into the string it
    // is given.
    auto describe = [](std::u16string& text) {
        return UNICODE_STRING{static_cast<USHORT>(text.size() * 2),
                              static_cast<USHORT>(text.size() * 2 + 2), text.data()};
    };
    host.parameters.ImagePathName = describe(host.image_path);
    host.parameters.CommandLine = describe(host.command_line);
    host.parameters.StandardInput = scenario.std_input;
    host.parameters.StandardOutput = scenario.std_output;
    host.parameters.StandardError = scenario.std_error;
    // Runs after the block is filled, so the scenario's changes win over the values set above.
    if (scenario.adjust_parameters) scenario.adjust_parameters(host.parameters);
    host.peb.ProcessParameters = &host.parameters;
    host.teb.ProcessEnvironmentBlock = &host.peb;

    current = &host;
    try {
        body();
        // A body that returns gives no exit code; aborting keeps that from passing for a run that
        // ended with the default 0.
        current = nullptr;
        std::fprintf(stderr, "host process: the run returned instead of ending the process\n");
        std::abort();
    } catch (const ProcessExit& exit) {
        run.exit_code = exit.code;
    }
    // `current` points into this frame, so it is cleared before the frame goes; a later call on
    // the thread then stops in process().
    current = nullptr;
    return run;
}

TEB* NtCurrentTeb() { return &process().teb; }

void stage_begins(Operation operation) { process().run->stages.push_back(operation); }

// A later failure replaces an earlier one, while stages accumulate.
void failure_begins(const Failure& failure) { process().run->failure = failure.code; }

extern "C" {

NTSTATUS NtCreateFile(HANDLE* FileHandle, ACCESS_MASK DesiredAccess,
                      OBJECT_ATTRIBUTES* ObjectAttributes, IO_STATUS_BLOCK* IoStatusBlock,
                      int64_t* AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, void* EaBuffer,
                      ULONG EaLength) {
    HostProcess& host = process();
    const UNICODE_STRING* name = ObjectAttributes->ObjectName;
    std::u16string path(name->Buffer, name->Length / 2);
    // Noted before the lookup, so failed opens are listed too. metadata_path_of relies on this:
    // its scenario has no files, yet it reads the path from here.
    host.run->opened.push_back(path);
    // Recorded before any output is written, so the line shows the handle and status block as the
    // caller prepared them.
    if (recording())
        record("NtCreateFile " + utf8_of(path) + " handle=" + hex(*FileHandle) + " access=" +
               hex(DesiredAccess) + " oa.Length=" + std::to_string(ObjectAttributes->Length) +
               " oa.RootDirectory=" + hex(ObjectAttributes->RootDirectory) +
               " oa.Attributes=" + hex(ObjectAttributes->Attributes) +
               " oa.SecurityDescriptor=" + hex(ObjectAttributes->SecurityDescriptor) +
               " oa.SecurityQualityOfService=" + hex(ObjectAttributes->SecurityQualityOfService) +
               " name.Length=" + std::to_string(name->Length) +
               " name.MaximumLength=" + std::to_string(name->MaximumLength) + " io.zeroed=" +
               std::to_string(zeroed(IoStatusBlock)) + " allocation=" + hex(AllocationSize) +
               " file_attributes=" + hex(FileAttributes) + " share=" + hex(ShareAccess) +
               " disposition=" + hex(CreateDisposition) + " options=" + hex(CreateOptions) +
               " ea=" + hex(EaBuffer) + " ea_length=" + std::to_string(EaLength));
    // The first entry with exactly this path decides, case included. A failing open_status returns
    // before an entry is added, so it uses up no handle number.
    for (const HostFile& file : host.scenario->files) {
        if (file.nt_path != path) continue;
        if (file.open_status != STATUS_SUCCESS) return file.open_status;
        host.open_files.push_back(OpenFile{&file});
        *FileHandle =
            reinterpret_cast<HANDLE>(first_file_handle + 4 * (host.open_files.size() - 1));
        IoStatusBlock->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                    IO_STATUS_BLOCK* IoStatusBlock, void* Buffer, ULONG Length, int64_t* ByteOffset,
                    ULONG* Key) {
    HostProcess& host = process();
    if (recording())
        record("NtReadFile handle=" + hex(FileHandle) + " length=" + std::to_string(Length) +
               " event=" + hex(Event) + " apc=" + hex(ApcRoutine) + " context=" + hex(ApcContext) +
               " io.zeroed=" + std::to_string(zeroed(IoStatusBlock)) +
               " offset=" + hex(ByteOffset) + " key=" + hex(Key));
    // Undoes the numbering of NtCreateFile: 0x108 gives (0x108 - 0x100) / 4 = 2, the third open.
    // The subtraction is unsigned, so a null handle wraps to a huge index and fails the check
    // below.
    size_t index = (reinterpret_cast<uintptr_t>(FileHandle) - first_file_handle) / 4;
    if (index >= host.open_files.size())
        return static_cast<NTSTATUS>(0xC0000008);  // invalid handle
    const HostFile& file = *host.open_files[index].file;
    if (file.read_status != STATUS_SUCCESS) return file.read_status;
    if (file.content.empty() && !file.empty_read_succeeds) return STATUS_END_OF_FILE;
    // Copies at most Length bytes: 5000 bytes of content read with Length 4096 give 4096.
    size_t count = file.content.size() < Length ? file.content.size() : Length;
    std::memcpy(Buffer, file.content.data(), count);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = count;
    return STATUS_SUCCESS;
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                     IO_STATUS_BLOCK* IoStatusBlock, const void* Buffer, ULONG Length,
                     int64_t* ByteOffset, ULONG* Key) {
    HostProcess& host = process();
    std::string bytes(static_cast<const char*>(Buffer), Length);
    if (recording())
        record("NtWriteFile handle=" + hex(FileHandle) + " length=" + std::to_string(Length) +
               (Event || ApcRoutine || ApcContext || ByteOffset || Key ? " extra-arguments" : "") +
               (zeroed(IoStatusBlock) ? "" : " io-not-zeroed"));
    // Writes to other handles succeed too, but their bytes are dropped. The null test keeps a
    // scenario without a standard error from collecting writes to a null handle.
    if (FileHandle == host.scenario->std_error && FileHandle != nullptr) {
        host.run->std_error_bytes += bytes;
    }
    return STATUS_SUCCESS;
}

// The entry stays in open_files, so a later open gets a new number rather than the closed one.
NTSTATUS NtClose(HANDLE Handle) {
    if (recording()) record("NtClose handle=" + hex(Handle));
    return STATUS_SUCCESS;
}

void RtlExitUserProcess(NTSTATUS ExitStatus) {
    if (recording())
        record("RtlExitUserProcess " + std::to_string(static_cast<uint32_t>(ExitStatus)));
    // Control must not come back to the caller, hence a throw and not a return.
    throw ProcessExit{static_cast<uint32_t>(ExitStatus)};
}

BOOL CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                    void* lpProcessAttributes, void* lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, void* lpEnvironment, const char16_t* lpCurrentDirectory,
                    STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
    HostProcess& host = process();
    std::u16string command_line(lpCommandLine);
    host.run->started.push_back(command_line);
    // Covers the STARTUPINFOW fields that the record does not print one by one; cb, dwFlags and
    // the three standard handles have entries of their own.
    bool zeroed_rest = si->lpReserved == nullptr && si->lpDesktop == nullptr &&
                       si->lpTitle == nullptr && si->dwX == 0 && si->dwY == 0 && si->dwXSize == 0 &&
                       si->dwYSize == 0 && si->dwXCountChars == 0 && si->dwYCountChars == 0 &&
                       si->dwFillAttribute == 0 && si->wShowWindow == 0 && si->cbReserved2 == 0 &&
                       si->lpReserved2 == nullptr;
    if (recording())
        record(
            "CreateProcessW " + utf8_of(command_line) + " application=" + hex(lpApplicationName) +
            " attributes=" + hex(lpProcessAttributes) + "," + hex(lpThreadAttributes) +
            " inherit=" + std::to_string(bInheritHandles) + " flags=" + hex(dwCreationFlags) +
            " environment=" + hex(lpEnvironment) + " directory=" + hex(lpCurrentDirectory) +
            " si.cb=" + std::to_string(si->cb) + " si.dwFlags=" + hex(si->dwFlags) +
            " si.rest_zeroed=" + std::to_string(zeroed_rest) + " si.handles=" + hex(si->hStdInput) +
            "," + hex(si->hStdOutput) + "," + hex(si->hStdError));
    // An attempt beyond the script has no defined outcome, so it ends the host process rather than
    // inventing one.
    if (host.launch_attempts >= host.scenario->launches.size()) {
        std::fprintf(stderr, "host process: CreateProcessW attempt %zu is not scripted\n",
                     host.launch_attempts + 1);
        std::abort();
    }
    // Attempts take the launches in order. With refused(2) then starts(7), the first call gives
    // FALSE and GetLastError 2; the second gives TRUE and GetExitCodeProcess 7.
    const HostLaunch& launch = host.scenario->launches[host.launch_attempts++];
    if (!launch.started) {
        host.last_error = launch.exit_code_or_error;
        return FALSE;
    }
    host.child_exit_code = launch.exit_code_or_error;
    pi->hProcess = reinterpret_cast<HANDLE>(child_process_handle);
    pi->hThread = reinterpret_cast<HANDLE>(child_thread_handle);
    pi->dwProcessId = 4242;
    pi->dwThreadId = 4243;
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (recording())
        record("WaitForSingleObject handle=" + hex(hHandle) + " timeout=" + hex(dwMilliseconds));
    // 0 is WAIT_OBJECT_0: the child counts as ended at once, whatever the timeout.
    return 0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
    HostProcess& host = process();
    if (recording())
        record("GetExitCodeProcess handle=" + hex(hProcess) +
               " preset=" + std::to_string(*lpExitCode));
    // Leaves *lpExitCode untouched, so the caller keeps its preset value.
    if (!host.scenario->exit_code_readable) return FALSE;
    *lpExitCode = host.child_exit_code;
    return TRUE;
}

DWORD GetLastError() {
    if (recording()) record("GetLastError");
    return process().last_error;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (recording())
        record("SetConsoleCtrlHandler handler=" + std::string(HandlerRoutine ? "set" : "null") +
               " add=" + std::to_string(Add));
    process().run->control_handlers.push_back(HandlerRoutine);
    return TRUE;
}

BOOL GetConsoleMode(HANDLE hConsoleHandle, DWORD* lpMode) {
    HostProcess& host = process();
    if (recording())
        record("GetConsoleMode handle=" + hex(hConsoleHandle) +
               " preset=" + std::to_string(*lpMode));
    // Only the standard-error handle can be a console here; for another handle the call fails and
    // *lpMode keeps its preset.
    if (!host.scenario->std_error_is_console || hConsoleHandle != host.scenario->std_error) {
        return FALSE;
    }
    *lpMode = host.scenario->console_mode;
    return TRUE;
}

BOOL SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode) {
    if (recording())
        record("SetConsoleMode handle=" + hex(hConsoleHandle) + " mode=" + hex(dwMode));
    // The requested mode is not stored: GetConsoleMode goes on giving the scenario's console_mode.
    return process().scenario->console_mode_settable ? TRUE : FALSE;
}

}  // extern "C"
