#include "tmux_console.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "lib/text/utf16le.h"

namespace console {

namespace {

constexpr std::chrono::milliseconds poll_interval{50};

// A word for the pane's shell, taken literally.
std::string quoted(const std::string& word) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string whole_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Existence is tested before the clock, so a file already there counts even when the deadline has
// passed.
bool appears_within(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

}  // namespace

InterruptedRun interrupt_on_console(const std::u16string& command_line, const fs::path& scratch,
                                    const std::string& tag, const fs::path& ready_file,
                                    const wine::RunOptions& options, std::chrono::seconds limit) {
    fs::path stem = scratch / tag;
    fs::path command_file = stem.string() + ".cmdline";
    fs::path result_file = stem.string() + ".result";
    fs::path done_file = stem.string() + ".done";
    // A server of its own, named rather than given a socket path, which
    // could be too long for a socket below the build tree.
    std::string server = "pel-" + std::to_string(getpid()) + "-" + tag;
    {
        std::ofstream file(command_file, std::ios::binary | std::ios::trunc);
        file << utf16le_bytes(command_line);
        if (!file) throw std::runtime_error("cannot write " + command_file.string());
    }
    // Files left by an earlier run with the same tag would satisfy the waits below at once, or be
    // read as this run's result.
    for (const fs::path& path : {result_file, done_file, ready_file}) fs::remove(path);

    // Loses nothing here, since dos_path_of throws on any byte outside ASCII.
    auto narrow = [](const std::u16string& ascii) {
        return std::string(ascii.begin(), ascii.end());
    };
    // The done file tells that the driver has ended, whatever it left.
    std::string pane = quoted(PEL_WINE64) + " " + quoted(PEL_DRIVER_IMAGE) + " " +
                       quoted(narrow(wine::dos_path_of(command_file))) + " " +
                       quoted(narrow(wine::dos_path_of(result_file))) + " >" +
                       quoted(stem.string() + ".out") + " 2>" + quoted(stem.string() + ".err") +
                       "; : >" + quoted(done_file.string());
    wine::RunOptions tmux = options;
    tmux.detached = true;
    tmux.working_directory =
        options.working_directory.empty() ? scratch : options.working_directory;
    // No user configuration; the server inherits the suite's environment.
    auto tmux_command = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {PEL_TMUX, "-f", "/dev/null", "-L", server});
        return wine::run_program(words, tmux);
    };
    tmux_command({"new-session", "-d", "-x", "120", "-y", "40", "-c",
                  tmux.working_directory.string(), pane});

    InterruptedRun run;
    // Both waits share this deadline: with a limit of 60 seconds, a ready file after 50 leaves
    // about 10 for the driver to end. If the ready file never comes, the done file gets a single
    // look.
    auto deadline = std::chrono::steady_clock::now() + limit;
    run.ready = appears_within(ready_file, deadline);
    if (run.ready) tmux_command({"send-keys", "C-c"});
    run.timed_out = !appears_within(done_file, deadline);
    tmux_command({"kill-server"});

    run.standard_output = whole_file(stem.string() + ".out");
    run.standard_error = whole_file(stem.string() + ".err");
    std::string result = whole_file(result_file);
    // A missing or empty result file reads as an empty string and leaves exit_code unset. The
    // prefix is 10 characters long, so "exit_code=3" gives 3; stoul stops at a line end.
    if (result.starts_with("exit_code=")) {
        run.exit_code = static_cast<uint32_t>(std::stoul(result.substr(10)));
    }
    return run;
}

}  // namespace console
