/*
 * Plays the part of Windows for launch code: system calls are answered from a ProcessScript, and
 * what the code did is gathered in a ScriptedRun. run_scripted_process builds the process
 * parameters, points the thread's current at its host and runs the body, and the fake calls and
 * stage hooks reach the host through that pointer. A run has to end in RtlExitUserProcess, which
 * throws ProcessExit back to run_scripted_process; a body that returns aborts the program. Calls
 * outside a run abort as well, while the stage hooks then do nothing.
 */
#include "lib/scripted/scripted_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/text/text_helpers.h"
#include "src/launch/run_sequence.h"
#include "src/report/error_output.h"

namespace {

// Thrown to leave the body from however deep the exit call is made, since a real exit does not
// return to its caller.
struct ProcessExit {
    uint32_t code;
};

// Points into the script's list of files, so the script must stay alive and unchanged during the
// run.
struct OpenFile {
    const ScriptedFile* file;
};

// The process being run; only one runs at a time on a thread.
struct ScriptedProcess {
    const ProcessScript* script = nullptr;
    ScriptedRun* run = nullptr;
    // Copies of the script's texts, because the parameters point into them through pointers that
    // allow writing; the script itself stays as it was.
    std::u16string image_path;
    std::u16string command_line;
    RTL_USER_PROCESS_PARAMETERS parameters{};
    PEB peb{};
    TEB teb{};
    std::vector<OpenFile> open_files;
    // The index of the next entry of the script's launches; it counts failed attempts too.
    size_t launch_attempts = 0;
    // Set by a failed CreateProcessW and not cleared by a later success.
    DWORD last_error = 0;
    uint32_t child_exit_code = 0;
};

// Each thread's own: pelx checks the bin metadata of many commands at once.
thread_local ScriptedProcess* current = nullptr;

// Aborts instead of giving a null reference, so that a call made outside a run shows up at once.
ScriptedProcess& process() {
    if (current == nullptr) {
        std::fprintf(stderr, "scripted process: system call outside run_scripted_process\n");
        std::abort();
    }
    return *current;
}

// Whether anyone observes the calls; the line of a call is made only then.
bool recording() { return static_cast<bool>(process().script->observe_call); }

// Needs an observer: calling an empty std::function throws. That is why the callers here ask
// recording() first.
void record(const std::string& call) { process().script->observe_call(call); }

// An empty slice gives an empty text without its pointer being read.
std::u16string text_of(WideSlice slice) {
    return slice.count == 0 ? std::u16string() : std::u16string(slice.units, slice.count);
}

bool zeroed(const IO_STATUS_BLOCK* io_status) {
    return io_status->Pointer == nullptr && io_status->Information == 0;
}

// File handles go up in steps of 4 from here: the first file opened is 0x100, the third 0x108.
// They would reach the child's process handle, 0x200, at the 65th file.
constexpr uintptr_t first_file_handle = 0x100;
constexpr uintptr_t child_process_handle = 0x200;
constexpr uintptr_t child_thread_handle = 0x204;

}  // namespace

// Widens byte by byte without decoding, so it is right for ASCII alone.
std::u16string utf16_of(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The script is held by reference and the host lives on this stack frame, so nothing the body
// keeps of the TEB, the PEB or the parameters may be used after the return.
ScriptedRun run_scripted_process(const ProcessScript& script, const std::function<void()>& body) {
    ScriptedRun run;
    ScriptedProcess host;
    host.script = &script;
    host.run = &run;
    host.image_path = script.image_path;
    host.command_line = script.command_line;
    // Lengths are in bytes, the maximum with room for the terminating zero: "ab" gives 4 and 6.
    // Both fit a USHORT up to 32766 units; beyond that the casts cut them.
    auto describe = [](std::u16string& text) {
        return UNICODE_STRING{static_cast<USHORT>(text.size() * 2),
                              static_cast<USHORT>(text.size() * 2 + 2), text.data()};
    };
    host.parameters.ImagePathName = describe(host.image_path);
    host.parameters.CommandLine = describe(host.command_line);
    host.parameters.StandardInput = script.std_input;
    host.parameters.StandardOutput = script.std_output;
    host.parameters.StandardError = script.std_error;
    // Runs after the defaults are filled in, so a script can override whichever of them it wants
    // to.
    if (script.adjust_parameters) script.adjust_parameters(host.parameters);
    host.peb.ProcessParameters = &host.parameters;
    host.teb.ProcessEnvironmentBlock = &host.peb;

    // Set last, once the host is complete, because the fake calls find their process through this
    // pointer.
    current = &host;
    try {
        // Expected to leave by the exception below; returning means that the code under test ran
        // on past its end, which no exit code could describe.
        body();
        current = nullptr;
        std::fprintf(stderr, "scripted process: the run returned instead of ending the process\n");
        std::abort();
    } catch (const ProcessExit& exit) {
        run.exit_code = exit.code;
    }
    // The host is about to go out of scope, and the stage hooks test this pointer for null.
    current = nullptr;
    return run;
}

TEB* scripted::NtCurrentTeb() { return &process().teb; }

// The run that the stages tell what they hand on; none where a stage is
// called on its own, outside a run (the benchmark of the shim's own work
// times decode and build so), and then nobody listens.
namespace {
ScriptedRun* watching_run() { return current == nullptr ? nullptr : current->run; }
}  // namespace

// The stages are appended in the order they begin, so a stage entered twice is listed twice.
void stage_begins(Operation operation) {
    if (ScriptedRun* run = watching_run()) run->stages.push_back(operation);
}

void stage_handed_on(Operation operation, WideSlice result) {
    ScriptedRun* run = watching_run();
    if (run == nullptr) return;
    // The results of these two stages are kept; those of other stages are passed over. The text is
    // copied, so it outlives the buffer that the slice points into.
    if (operation == Operation::skip_program_name) run->argument_tail = text_of(result);
    if (operation == Operation::node_modules_dir_of) run->node_modules_dir = text_of(result);
}

void stage_handed_on(Operation, const WideSlice* parts, size_t part_count) {
    ScriptedRun* run = watching_run();
    if (run == nullptr) return;
    // Makes a fresh list, so a command line built a second time replaces the first. Without such a
    // call the optional stays empty, which differs from a command line of no parts.
    std::vector<std::u16string>& texts = run->command_line_parts.emplace();
    for (size_t index = 0; index < part_count; ++index) texts.push_back(text_of(parts[index]));
}

void stage_handed_on(Operation, const BinMetadata& metadata) {
    if (ScriptedRun* run = watching_run()) {
        run->metadata = DecodedMetadata{text_of(metadata.target), text_of(metadata.interpreter),
                                        metadata.flags};
    }
}

// A later failure replaces an earlier one; the run keeps the last code.
void failure_begins(const Failure& failure) {
    if (ScriptedRun* run = watching_run()) run->failure = failure.code;
}

// Answers from the script's files by path. Apart from the path, the arguments are recorded but
// have no effect on the answer.
NTSTATUS scripted::NtCreateFile(HANDLE* FileHandle, ACCESS_MASK DesiredAccess,
                                OBJECT_ATTRIBUTES* ObjectAttributes, IO_STATUS_BLOCK* IoStatusBlock,
                                int64_t* AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                ULONG CreateDisposition, ULONG CreateOptions, void* EaBuffer,
                                ULONG EaLength) {
    ScriptedProcess& host = process();
    const UNICODE_STRING* name = ObjectAttributes->ObjectName;
    // Length counts bytes and the text need not end in a zero, hence the explicit count of units.
    std::u16string path(name->Buffer, name->Length / 2);
    // Noted before the lookup, so attempts that fail are listed too.
    host.run->opened.push_back(path);
    if (recording())
        record("NtCreateFile " + utf8_of(path) + " handle=" + record_hex(*FileHandle) +
               " access=" + record_hex(DesiredAccess) +
               " oa.Length=" + std::to_string(ObjectAttributes->Length) +
               " oa.RootDirectory=" + record_hex(ObjectAttributes->RootDirectory) +
               " oa.Attributes=" + record_hex(ObjectAttributes->Attributes) +
               " oa.SecurityDescriptor=" + record_hex(ObjectAttributes->SecurityDescriptor) +
               " oa.SecurityQualityOfService=" +
               record_hex(ObjectAttributes->SecurityQualityOfService) +
               " name.Length=" + std::to_string(name->Length) +
               " name.MaximumLength=" + std::to_string(name->MaximumLength) + " io.zeroed=" +
               std::to_string(zeroed(IoStatusBlock)) + " allocation=" + record_hex(AllocationSize) +
               " file_attributes=" + record_hex(FileAttributes) + " share=" +
               record_hex(ShareAccess) + " disposition=" + record_hex(CreateDisposition) +
               " options=" + record_hex(CreateOptions) + " ea=" + record_hex(EaBuffer) +
               " ea_length=" + std::to_string(EaLength));
    for (const ScriptedFile& file : host.script->files) {
        // An empty nt_path matches whatever path is asked for, and the first match wins, so such
        // an entry hides those after it.
        if (!file.nt_path.empty() && file.nt_path != path) continue;
        // A scripted failure uses up no handle and leaves *FileHandle as it was.
        if (file.open_status != STATUS_SUCCESS) return file.open_status;
        host.open_files.push_back(OpenFile{&file});
        *FileHandle =
            reinterpret_cast<HANDLE>(first_file_handle + 4 * (host.open_files.size() - 1));
        IoStatusBlock->Status = STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS scripted::NtReadFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                              IO_STATUS_BLOCK* IoStatusBlock, void* Buffer, ULONG Length,
                              int64_t* ByteOffset, ULONG* Key) {
    ScriptedProcess& host = process();
    if (recording())
        record("NtReadFile handle=" + record_hex(FileHandle) + " length=" + std::to_string(Length) +
               " event=" + record_hex(Event) + " apc=" + record_hex(ApcRoutine) + " context=" +
               record_hex(ApcContext) + " io.zeroed=" + std::to_string(zeroed(IoStatusBlock)) +
               " offset=" + record_hex(ByteOffset) + " key=" + record_hex(Key));
    // Undoes the numbering of NtCreateFile: 0x104 gives index 1. A handle below 0x100, null
    // included, wraps to a huge index and is refused by the range test.
    size_t index = (reinterpret_cast<uintptr_t>(FileHandle) - first_file_handle) / 4;
    if (index >= host.open_files.size())
        return static_cast<NTSTATUS>(0xC0000008);  // invalid handle
    const ScriptedFile& file = *host.open_files[index].file;
    // The scripted error goes before the content, so a file can have content and still fail to
    // read.
    if (file.read_status != STATUS_SUCCESS) return file.read_status;
    // An empty file reports its end, as Windows does, unless the script asks for a read that
    // succeeds with 0 bytes.
    if (file.content.empty() && !file.empty_read_succeeds) return STATUS_END_OF_FILE;
    // No position is kept and ByteOffset is merely recorded, so a second read gives the same bytes
    // from the start again. Content longer than Length is cut.
    size_t count = file.content.size() < Length ? file.content.size() : Length;
    std::memcpy(Buffer, file.content.data(), count);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = count;
    return STATUS_SUCCESS;
}

NTSTATUS scripted::NtWriteFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                               IO_STATUS_BLOCK* IoStatusBlock, const void* Buffer, ULONG Length,
                               int64_t* ByteOffset, ULONG* Key) {
    ScriptedProcess& host = process();
    std::string bytes(static_cast<const char*>(Buffer), Length);
    if (recording())
        record("NtWriteFile handle=" + record_hex(FileHandle) +
               " length=" + std::to_string(Length) +
               (Event || ApcRoutine || ApcContext || ByteOffset || Key ? " extra-arguments" : "") +
               (zeroed(IoStatusBlock) ? "" : " io-not-zeroed"));
    // Writes to other handles succeed but their bytes are not kept. The null test matters when the
    // script has no standard error: a write to a null handle would otherwise match it.
    if (FileHandle == host.script->std_error && FileHandle != nullptr) {
        host.run->std_error_bytes += bytes;
    }
    return STATUS_SUCCESS;
}

// Does not touch open_files, so a handle's number is not given out again within the run.
NTSTATUS scripted::NtClose(HANDLE Handle) {
    if (recording()) record("NtClose handle=" + record_hex(Handle));
    return STATUS_SUCCESS;
}

// The exception passes through the frames of the code under test, so none of them may be noexcept
// or catch everything; their destructors do run, unlike in a real exit.
void scripted::RtlExitUserProcess(NTSTATUS ExitStatus) {
    if (recording())
        record("RtlExitUserProcess " + std::to_string(static_cast<uint32_t>(ExitStatus)));
    throw ProcessExit{static_cast<uint32_t>(ExitStatus)};
}

// Takes one entry of the script's launches for each attempt. With a failure of error 2 followed by
// a start with exit code 7, the first call gives FALSE and GetLastError 2, the second TRUE and 7
// from GetExitCodeProcess.
BOOL scripted::CreateProcessW(const char16_t* lpApplicationName, char16_t* lpCommandLine,
                              void* lpProcessAttributes, void* lpThreadAttributes,
                              BOOL bInheritHandles, DWORD dwCreationFlags, void* lpEnvironment,
                              const char16_t* lpCurrentDirectory, STARTUPINFOW* si,
                              PROCESS_INFORMATION* pi) {
    ScriptedProcess& host = process();
    std::u16string command_line(lpCommandLine);
    // Kept for failed attempts as well, so the list shows a retry next to the attempt before it.
    host.run->started.push_back(command_line);
    // Covers the fields that the record does not print one by one; cb, dwFlags and the three
    // handles have their own places in the line.
    bool zeroed_rest = si->lpReserved == nullptr && si->lpDesktop == nullptr &&
                       si->lpTitle == nullptr && si->dwX == 0 && si->dwY == 0 && si->dwXSize == 0 &&
                       si->dwYSize == 0 && si->dwXCountChars == 0 && si->dwYCountChars == 0 &&
                       si->dwFillAttribute == 0 && si->wShowWindow == 0 && si->cbReserved2 == 0 &&
                       si->lpReserved2 == nullptr;
    if (recording())
        record("CreateProcessW " + utf8_of(command_line) +
               " application=" + record_hex(lpApplicationName) +
               " attributes=" + record_hex(lpProcessAttributes) + "," +
               record_hex(lpThreadAttributes) + " inherit=" + std::to_string(bInheritHandles) +
               " flags=" + record_hex(dwCreationFlags) + " environment=" +
               record_hex(lpEnvironment) + " directory=" + record_hex(lpCurrentDirectory) +
               " si.cb=" + std::to_string(si->cb) + " si.dwFlags=" + record_hex(si->dwFlags) +
               " si.rest_zeroed=" + std::to_string(zeroed_rest) +
               " si.handles=" + record_hex(si->hStdInput) + "," + record_hex(si->hStdOutput) + "," +
               record_hex(si->hStdError));
    // An attempt beyond the script aborts, as there is no answer to give; the call has been
    // recorded by then, so an observer still sees it.
    if (host.launch_attempts >= host.script->launches.size()) {
        std::fprintf(stderr, "scripted process: CreateProcessW attempt %zu is not scripted\n",
                     host.launch_attempts + 1);
        std::abort();
    }
    const ScriptedLaunch& launch = host.script->launches[host.launch_attempts++];
    // The one number is an error code when the start fails and the child's exit code when it
    // succeeds. On failure *pi stays as the caller set it.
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

// Returns at once with 0, which is WAIT_OBJECT_0: the child counts as ended as soon as it is
// waited for.
DWORD scripted::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (recording())
        record("WaitForSingleObject handle=" + record_hex(hHandle) +
               " timeout=" + record_hex(dwMilliseconds));
    return 0;
}

BOOL scripted::GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
    ScriptedProcess& host = process();
    if (recording())
        record("GetExitCodeProcess handle=" + record_hex(hProcess) +
               " preset=" + std::to_string(*lpExitCode));
    // On failure *lpExitCode keeps what the caller put there; the record shows that value as
    // "preset".
    if (!host.script->exit_code_readable) return FALSE;
    *lpExitCode = host.child_exit_code;
    return TRUE;
}

// Gives 0 until a CreateProcessW has failed; the other fake calls do not set an error.
DWORD scripted::GetLastError() {
    if (recording()) record("GetLastError");
    return process().last_error;
}

BOOL scripted::SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (recording())
        record("SetConsoleCtrlHandler handler=" + std::string(HandlerRoutine ? "set" : "null") +
               " add=" + std::to_string(Add));
    // Null handlers are kept too, in the order of the calls, so that the sequence can be checked
    // or a handler called later.
    process().run->control_handlers.push_back(HandlerRoutine);
    return TRUE;
}

BOOL scripted::GetConsoleMode(HANDLE hConsoleHandle, DWORD* lpMode) {
    ScriptedProcess& host = process();
    if (recording())
        record("GetConsoleMode handle=" + record_hex(hConsoleHandle) +
               " preset=" + std::to_string(*lpMode));
    // Of the handles, standard error alone can be a console here, and then only if the script says
    // so; otherwise *lpMode is left untouched.
    if (!host.script->std_error_is_console || hConsoleHandle != host.script->std_error) {
        return FALSE;
    }
    *lpMode = host.script->console_mode;
    return TRUE;
}

// The mode asked for is recorded but not stored, so a later GetConsoleMode still gives the
// script's own.
BOOL scripted::SetConsoleMode(HANDLE hConsoleHandle, DWORD dwMode) {
    if (recording())
        record("SetConsoleMode handle=" + record_hex(hConsoleHandle) +
               " mode=" + record_hex(dwMode));
    return process().script->console_mode_settable ? TRUE : FALSE;
}
