#pragma once

// A real console for the end-to-end tests: driver.exe started under Wine in
// a tmux session of its own, whose terminal Wine turns into the console of
// the driver and of every program it starts. Keys sent to the session, Ctrl+C
// among them, reach that console as a user's keystrokes would.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "wine_session.h"

namespace console {

namespace fs = std::filesystem;

struct InterruptedRun {
    std::string standard_output;
    std::string standard_error;
    // What driver.exe tells of the child, or nothing when it told nothing.
    std::optional<uint32_t> exit_code;
    bool ready = false;      // the ready file appeared, and Ctrl+C was sent
    bool timed_out = false;  // the driver had not ended within the limit
};

// Starts `command_line` exactly through driver.exe on a tmux console, the
// child's standard output and error going to files; once `ready_file`
// exists, presses Ctrl+C on that console and waits for the driver to end.
// The files go to `scratch`, named by `tag`. The tmux server is ended in
// every case.
InterruptedRun interrupt_on_console(const std::u16string& command_line, const fs::path& scratch,
                                    const std::string& tag, const fs::path& ready_file,
                                    const wine::RunOptions& options,
                                    std::chrono::seconds limit = wine::hang_limit);

}  // namespace console
