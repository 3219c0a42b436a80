#pragma once

// Running Windows programs under Wine for the end-to-end tests: the
// checkout's prefix and its server, one program run with its output captured
// and a time bound, and the DOS form of the paths that the programs see.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wine {

namespace fs = std::filesystem;

// The major version of the Wine the suite runs under: 8, Debian bookworm's
// (natively for x64, under the emulator for ARM64), or 10, Debian trixie's.
// The few expectations that differ between them say which and why.
constexpr int wine_version = PEL_WINE_VERSION;

// What a process ended by a Ctrl+C it does not handle exits with: Wine 10
// gives STATUS_CONTROL_C_EXIT, as Windows does; Wine 8 gives 0.
constexpr uint32_t control_c_exit_code = wine_version >= 10 ? 0xC000013Au : 0u;

// Wine starts a child whose command line is longer than this, but hands it
// only the first 32,766 units (Windows refuses such a command line).
constexpr size_t wine_command_line_units = 32766;

// The command line as the child receives it under Wine.
inline std::u16string as_wine_passes(const std::u16string& command_line) {
    return command_line.substr(0, wine_command_line_units);
}

// Only to detect a hang: how long one run may take before it is ended and
// fails. Far beyond what any run takes on a loaded machine (the real Node.js
// starts in seconds there), so that load alone cannot reach it, and within
// CTest's limit of a test (900 s), so that the run that hung is named.
constexpr std::chrono::seconds hang_limit{300};

// Makes the checkout's prefix if it is not there yet and starts its server,
// or finds it running (scripts/wine-session start). Every test process does
// so; the server stays for a minute after its last program, so one server
// serves a whole run of the suite, and the suite's cleanup test ends it.
void start_session();
fs::path prefix();
// The suite's own directory in the build tree, resolved; the tests' scratch
// directories lie below it.
fs::path work_directory();

struct RunOptions {
    // Added to the suite's environment: the harness's own without any WINE*,
    // PROBE_* or NODE_* variable and without a display, then WINEPREFIX and
    // WINEDEBUG=-all.
    std::map<std::string, std::string> environment;
    fs::path working_directory;  // when empty: the harness's own, or the driver's scratch
    std::string standard_input;  // the bytes a program reads from stdin, at most 4096
    // When set, standard input is this file instead, of any size.
    fs::path standard_input_file;
    // Standard input, output and error all to /dev/null instead of pipes.
    bool detached = false;
    // The writing end of standard input stays open until the program has
    // ended, so a reader of it waits: the way to make a run hang on purpose.
    bool standard_input_held_open = false;
    // Only to detect a hang: a run that takes longer is killed and fails.
    std::chrono::seconds time_limit = hang_limit;
};

struct ProcessResult {
    std::string standard_output;
    std::string standard_error;
    int wait_status = 0;
    bool timed_out = false;
};

// Runs a Linux program with the suite's environment.
ProcessResult run_program(const std::vector<std::string>& argv, const RunOptions& options);

// Runs a Windows program under wine64.
ProcessResult run_windows_program(const fs::path& image, const std::vector<std::string>& arguments,
                                  const RunOptions& options);

// The path as a Windows program sees it: through drive Z:, which maps "/",
// under ARM64 Wine through drive T:, which maps the nearest directory that
// holds the images and the tests' files.
std::u16string dos_path_of(const fs::path& path);

// What driver.exe reports of one run: the child's whole 32-bit exit code,
// or the error of a CreateProcessW that gave zero.
struct DriverRun {
    ProcessResult process;
    std::optional<uint32_t> exit_code;
    std::optional<uint32_t> create_process_error;
};

// Hands `command_line` to driver.exe, which starts it exactly as it stands.
// The driver's files go to `scratch`, named by `tag`. A driver that Wine
// ends without a word, or whose child Wine could not bring up
// (ERROR_INTERNAL_ERROR), is run once more and judged on that second run.
DriverRun run_through_driver(const std::u16string& command_line, const fs::path& scratch,
                             const std::string& tag, const RunOptions& options);

// What CreateProcessW gives when Wine's new process dies while it is being
// set up, which happens now and then while many processes start at once.
constexpr uint32_t ERROR_INTERNAL_ERROR = 1359;

// What one command line of a batch gave: the same as a DriverRun, with the
// child's own output, or the sign that it was still running at the limit.
struct BatchRun {
    std::string standard_output;
    std::string standard_error;
    std::optional<uint32_t> exit_code;
    std::optional<uint32_t> create_process_error;
    bool timed_out = false;  // ended by the driver after the per-run limit
};

struct BatchOptions {
    RunOptions run;  // for every driver; its time_limit is not used
    // Only to detect a hang: the driver ends a run that takes longer.
    std::chrono::milliseconds per_run_limit = hang_limit;
    // Drivers running at once, each with its share of the command lines.
    unsigned drivers = 1;
};

// Starts every command line exactly, one after the other within each
// driver.exe --batch, and gives what each run gave, in the order of
// `command_lines`. The files go to directories of `scratch` named by `tag`.
// A driver that Wine ends mid-batch without a word runs its share once more,
// and a run whose process Wine could not bring up (ERROR_INTERNAL_ERROR) is
// made once more, alone; a driver that fails otherwise, hangs or leaves a
// run without its result throws, on the caller's thread.
std::vector<BatchRun> run_batch_through_driver(const std::vector<std::u16string>& command_lines,
                                               const fs::path& scratch, const std::string& tag,
                                               const BatchOptions& options);

}  // namespace wine
