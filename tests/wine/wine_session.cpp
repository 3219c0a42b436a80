#include "wine_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/text/utf16le.h"

extern char** environ;

namespace wine {

namespace {

constexpr std::chrono::seconds session_start_limit{900};
constexpr std::chrono::milliseconds poll_interval{10};

fs::path resolved_work_dir() {
    static const fs::path dir = [] {
        fs::create_directories(PEL_WINE_WORK_DIR);
        // Wine shows a Linux path through Z: as it resolves, so the tests
        // compare against the resolved form.
        return fs::canonical(PEL_WINE_WORK_DIR);
    }();
    return dir;
}

// The drive through which the Windows programs see the tests' files, and
// what of a program's standard error is Wine's own.
#if defined(PEL_WINE_ARM64)
// ARM64 Wine runs under the emulator with its unpacked packages as "/", so
// drive Z: reaches none of the host's directories. Drive T: is linked
// straight to the nearest directory that holds the images and the tests'
// files instead.
constexpr char16_t drive_letter = u'T';

fs::path common_ancestor(fs::path a, const fs::path& b) {
    while (std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first != a.end()) {
        a = a.parent_path();
    }
    return a;
}

fs::path drive_root() {
    static const fs::path root = [] {
        fs::path found = resolved_work_dir();
        for (const char* image : {PEL_SHIM_IMAGE, PEL_PROBE_IMAGE, PEL_DRIVER_IMAGE}) {
            found = common_ancestor(found, fs::canonical(image).parent_path());
        }
        if (found == found.root_path()) {
            throw std::runtime_error(
                "the images and the tests' directory share no directory "
                "below /, which the emulator hides");
        }
        return found;
    }();
    return root;
}

// Every test process links it; a link is swapped in whole, so a process that
// runs a program meanwhile always finds one.
void link_drive() {
    fs::path link = prefix() / "dosdevices" / "t:";
    std::error_code not_a_link;
    if (fs::read_symlink(link, not_a_link) == drive_root()) return;
    fs::path fresh = link;
    fresh += "." + std::to_string(getpid());
    fs::remove(fresh);
    fs::create_directory_symlink(drive_root(), fresh);
    fs::rename(fresh, link);
}

// ARM64 Wine is unpacked without FreeType (with it, every start leaves a
// desktop process running under the emulator), so a program that loads fonts,
// cmd.exe among them, writes this notice of Wine's own on standard error. It
// is taken out whole wherever it stands; the shim never writes it.
std::string without_wine_notices(std::string text) {
    constexpr std::string_view notice =
        "Wine cannot find the FreeType font library.  To enable Wine to\n"
        "use TrueType fonts please install a version of FreeType greater than\n"
        "or equal to 2.0.5.\n"
        "http://www.freetype.org\n";
    for (size_t at; (at = text.find(notice)) != std::string::npos;) text.erase(at, notice.size());
    return text;
}
#else
constexpr char16_t drive_letter = u'Z';
fs::path drive_root() { return "/"; }
std::string without_wine_notices(std::string text) { return text; }
#endif

// Variables that would change how Wine, the probe or the real Node.js
// behaves: the suite sets those it needs itself, and none comes from the
// caller's environment. A machine's NODE_EXTRA_CA_CERTS, say, names a file of
// the host, which Node warns about on standard error where Wine's "/" is not
// the host's.
bool set_by_suite(std::string_view name) {
    return name.starts_with("WINE") || name.starts_with("PROBE_") || name.starts_with("NODE_") ||
           name == "DISPLAY" || name == "WAYLAND_DISPLAY";
}

std::vector<std::string> environment_for(const RunOptions& options) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string name(text.substr(0, equals));
        if (set_by_suite(name)) continue;
        merged[name] = std::string(text.substr(equals + 1));
    }
    merged["WINEPREFIX"] = prefix().string();
    merged["WINEDEBUG"] = "-all";
    for (const auto& [name, value] : options.environment) merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
    return entries;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what the pipe holds now; gives false once it has reached its end.
bool read_available(int fd, std::string* into) {
    char buffer[65536];
    for (;;) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into->append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string narrow(const std::u16string& ascii) { return std::string(ascii.begin(), ascii.end()); }

void write_units(const fs::path& path, const std::u16string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << utf16le_bytes(text);
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string whole_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The driver's result line: the child's exit code or CreateProcessW's error.
struct ResultLine {
    std::optional<uint32_t> exit_code;
    std::optional<uint32_t> create_process_error;
    bool timed_out = false;
};

ResultLine result_line_of(const fs::path& result_file) {
    std::ifstream file(result_file);
    std::string line;
    ResultLine result;
    if (!std::getline(file, line)) return result;
    std::string_view text(line);
    auto value_after = [&](std::string_view key) -> std::optional<uint32_t> {
        if (!text.starts_with(key)) return std::nullopt;
        return static_cast<uint32_t>(std::stoul(std::string(text.substr(key.size()))));
    };
    result.exit_code = value_after("exit_code=");
    result.create_process_error = value_after("create_process_error=");
    result.timed_out = text == "timed_out";
    return result;
}

// Under load Wine now and then ends a driver before it has told anything,
// with exit code 1 and nothing on standard error (seen once in a few hundred
// batches of the real Node.js). No run can do that: neither the shim nor the
// test programs a driver starts import a call that ends another process, and
// the driver's own troubles are written out. Such a driver is run once more
// and judged on that second run.
bool ended_without_a_word(const ProcessResult& process) {
    return !process.timed_out && WIFEXITED(process.wait_status) &&
           WEXITSTATUS(process.wait_status) == 1 && process.standard_output.empty() &&
           process.standard_error.empty();
}

}  // namespace

fs::path work_directory() { return resolved_work_dir(); }

fs::path prefix() { return PEL_WINE_PREFIX; }

void start_session() {
    std::vector<std::string> argv = {PEL_WINE_SESSION, "start", PEL_WINE64, PEL_WINESERVER,
                                     PEL_WINE_PREFIX};
    RunOptions options;
    options.working_directory = resolved_work_dir();
    options.time_limit = session_start_limit;
    ProcessResult result = run_program(argv, options);
    bool succeeded =
        !result.timed_out && WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0;
    if (!succeeded) {
        throw std::runtime_error(describe(argv) + (result.timed_out ? " timed out" : " failed") +
                                 " (wait status " + std::to_string(result.wait_status) +
                                 "): " + result.standard_error);
    }
#if defined(PEL_WINE_ARM64)
    link_drive();
#endif
}

ProcessResult run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    std::vector<std::string> environment = environment_for(options);
    std::vector<char*> argv_pointers, environment_pointers;
    for (const std::string& word : argv) argv_pointers.push_back(const_cast<char*>(word.c_str()));
    argv_pointers.push_back(nullptr);
    for (const std::string& entry : environment) {
        environment_pointers.push_back(const_cast<char*>(entry.c_str()));
    }
    environment_pointers.push_back(nullptr);
    std::string directory =
        (options.working_directory.empty() ? fs::current_path() : options.working_directory)
            .string();

    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
    if (!options.detached) {
        // Standard input is written whole before the start, so it must fit
        // the pipe's buffer.
        if (options.standard_input.size() > 4096) {
            throw std::runtime_error("standard input of more than 4096 bytes");
        }
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
            pipe2(errors, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
        if (write(input[1], options.standard_input.data(), options.standard_input.size()) !=
            static_cast<ssize_t>(options.standard_input.size())) {
            throw std::runtime_error("cannot fill standard input");
        }
        if (!options.standard_input_held_open) close(input[1]);
    }

    pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        // Its own process group, so that a hung run is killed with all it
        // started on the Linux side.
        setpgid(0, 0);
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (options.detached) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        } else {
            dup2(input[0], 0);
            dup2(output[1], 1);
            dup2(errors[1], 2);
        }
        if (!options.standard_input_file.empty()) {
            int file = open(options.standard_input_file.c_str(), O_RDONLY);
            if (file < 0 || dup2(file, 0) < 0) _exit(126);
        }
        execve(argv_pointers[0], argv_pointers.data(), environment_pointers.data());
        _exit(127);
    }
    setpgid(child, child);

    ProcessResult result;
    if (!options.detached) {
        close(input[0]);
        close(output[1]);
        close(errors[1]);
        set_nonblocking(output[0]);
        set_nonblocking(errors[0]);
    }
    bool output_open = !options.detached, errors_open = !options.detached, exited = false;
    auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    for (;;) {
        if (!exited && waitpid(child, &result.wait_status, WNOHANG) == child) exited = true;
        if (output_open) output_open = read_available(output[0], &result.standard_output);
        if (errors_open) errors_open = read_available(errors[0], &result.standard_error);
        // Once the program has ended, everything it and the children it
        // waited for wrote is in the pipes and has just been read. A process
        // that still holds a pipe (a service Wine started) is not waited for.
        if (exited) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &result.wait_status, 0);
            result.timed_out = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (output_open) fds[count++] = pollfd{output[0], POLLIN, 0};
        if (errors_open) fds[count++] = pollfd{errors[0], POLLIN, 0};
        poll(fds, count, static_cast<int>(poll_interval.count()));
    }
    if (!options.detached) {
        close(output[0]);
        close(errors[0]);
        if (options.standard_input_held_open) close(input[1]);
    }
    return result;
}

ProcessResult run_windows_program(const fs::path& image, const std::vector<std::string>& arguments,
                                  const RunOptions& options) {
    std::vector<std::string> argv = {PEL_WINE64, narrow(dos_path_of(image))};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessResult result = run_program(argv, options);
    result.standard_error = without_wine_notices(std::move(result.standard_error));
    return result;
}

std::u16string dos_path_of(const fs::path& path) {
    fs::path absolute = fs::absolute(path).lexically_normal();
    fs::path below = absolute.lexically_relative(drive_root());
    if (below.empty() || *below.begin() == "..") {
        throw std::runtime_error(absolute.string() + " lies outside the drive the programs see");
    }
    std::string text = "/" + (below == "." ? std::string() : below.string());
    std::u16string dos = {drive_letter, u':'};
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw std::runtime_error("the tests use ASCII paths only: " + text);
        }
        dos.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    return dos;
}

DriverRun run_through_driver(const std::u16string& command_line, const fs::path& scratch,
                             const std::string& tag, const RunOptions& options) {
    fs::path command_file = scratch / (tag + ".cmdline");
    fs::path result_file = scratch / (tag + ".result");
    write_units(command_file, command_line);
    fs::remove(result_file);

    RunOptions driver_options = options;
    if (driver_options.working_directory.empty()) driver_options.working_directory = scratch;
    const std::vector<std::string> arguments = {narrow(dos_path_of(command_file)),
                                                narrow(dos_path_of(result_file))};
    DriverRun run;
    run.process = run_windows_program(PEL_DRIVER_IMAGE, arguments, driver_options);
    ResultLine result = result_line_of(result_file);
    // The driver ended before it wrote its result, or Wine could not bring up
    // the child, as it now and then fails to while many processes start at
    // once (no test gives a command line that makes CreateProcessW give
    // ERROR_INTERNAL_ERROR): the run is made once more.
    bool no_result = !result.exit_code && !result.create_process_error;
    if ((no_result && ended_without_a_word(run.process)) ||
        result.create_process_error == ERROR_INTERNAL_ERROR) {
        std::cout << "Wine could not bring up the run of " + command_file.string() +
                         "; it is made again\n";
        fs::remove(result_file);
        run.process = run_windows_program(PEL_DRIVER_IMAGE, arguments, driver_options);
        result = result_line_of(result_file);
    }
    run.exit_code = result.exit_code;
    run.create_process_error = result.create_process_error;
    return run;
}

// The batch once, as run_batch_through_driver gives it but for the runs
// Wine could not bring up.
static std::vector<BatchRun> batch_through_driver(const std::vector<std::u16string>& command_lines,
                                                  const fs::path& scratch, const std::string& tag,
                                                  const BatchOptions& options) {
    unsigned drivers = std::max(1u, std::min<unsigned>(options.drivers, command_lines.size()));
    // Driver d takes the command lines d, d + drivers, ...: inputs of one
    // kind, long ones among them, lie together, and so are shared out.
    struct Share {
        fs::path directory;
        std::vector<size_t> inputs;
        ProcessResult process;
        std::exception_ptr trouble;
    };
    std::vector<Share> shares(drivers);
    for (size_t input = 0; input < command_lines.size(); ++input) {
        shares[input % drivers].inputs.push_back(input);
    }
    for (unsigned driver = 0; driver < drivers; ++driver) {
        Share& share = shares[driver];
        share.directory = scratch / (tag + "-" + std::to_string(driver));
        fs::remove_all(share.directory);
        fs::create_directories(share.directory);
        for (size_t run = 0; run < share.inputs.size(); ++run) {
            write_units(share.directory / ("r" + std::to_string(run) + ".cmdline"),
                        command_lines[share.inputs[run]]);
        }
    }

    RunOptions driver_options = options.run;
    if (driver_options.working_directory.empty()) driver_options.working_directory = scratch;
    std::vector<std::thread> threads;
    for (Share& share : shares) {
        RunOptions these = driver_options;
        these.time_limit = std::chrono::duration_cast<std::chrono::seconds>(
                               options.per_run_limit * (share.inputs.size() + 1)) +
                           std::chrono::seconds{60};
        std::vector<std::string> arguments = {"--batch", narrow(dos_path_of(share.directory / "r")),
                                              std::to_string(share.inputs.size()),
                                              std::to_string(options.per_run_limit.count())};
        threads.emplace_back([&share, these, arguments] {
            // What goes wrong here is thrown again by the caller's thread:
            // thrown out of this one, it would end the test program with no
            // result and no reason.
            try {
                share.process = run_windows_program(PEL_DRIVER_IMAGE, arguments, these);
                // Wine ended the driver in the middle of its batch: the share
                // is run once more, whole.
                if (ended_without_a_word(share.process)) {
                    std::cout << "Wine ended driver.exe in " + share.directory.string() +
                                     " without a word; its share is run again\n";
                    share.process = run_windows_program(PEL_DRIVER_IMAGE, arguments, these);
                }
            } catch (...) {
                share.trouble = std::current_exception();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const Share& share : shares) {
        if (share.trouble) std::rethrow_exception(share.trouble);
    }

    std::vector<BatchRun> runs(command_lines.size());
    for (const Share& share : shares) {
        const ProcessResult& process = share.process;
        bool succeeded = !process.timed_out && WIFEXITED(process.wait_status) &&
                         WEXITSTATUS(process.wait_status) == 0 && process.standard_output.empty() &&
                         process.standard_error.empty();
        if (!succeeded) {
            throw std::runtime_error("driver.exe --batch in " + share.directory.string() +
                                     (process.timed_out ? " hung" : " failed") + " (wait status " +
                                     std::to_string(process.wait_status) +
                                     "): " + process.standard_error);
        }
        for (size_t run = 0; run < share.inputs.size(); ++run) {
            fs::path stem = share.directory / ("r" + std::to_string(run));
            ResultLine result = result_line_of(stem.string() + ".result");
            if (!result.exit_code && !result.create_process_error && !result.timed_out) {
                throw std::runtime_error("driver.exe --batch left no result in " + stem.string() +
                                         ".result");
            }
            BatchRun& out = runs[share.inputs[run]];
            out.standard_output = whole_file(stem.string() + ".out");
            out.standard_error = without_wine_notices(whole_file(stem.string() + ".err"));
            out.exit_code = result.exit_code;
            out.create_process_error = result.create_process_error;
            out.timed_out = result.timed_out;
        }
    }
    return runs;
}

std::vector<BatchRun> run_batch_through_driver(const std::vector<std::u16string>& command_lines,
                                               const fs::path& scratch, const std::string& tag,
                                               const BatchOptions& options) {
    std::vector<BatchRun> runs = batch_through_driver(command_lines, scratch, tag, options);
    // A run whose process Wine could not bring up (no test gives a command
    // line that makes CreateProcessW give ERROR_INTERNAL_ERROR) is made once
    // more, alone, and judged on that second run.
    std::vector<size_t> again;
    for (size_t run = 0; run < runs.size(); ++run) {
        if (runs[run].create_process_error == ERROR_INTERNAL_ERROR) again.push_back(run);
    }
    if (again.empty()) return runs;
    std::cout << "Wine could not bring up " + std::to_string(again.size()) + " runs of " + tag +
                     "; they are made again\n";
    std::vector<std::u16string> lines;
    for (size_t run : again) lines.push_back(command_lines[run]);
    BatchOptions alone = options;
    alone.drivers = 1;
    std::vector<BatchRun> second = batch_through_driver(lines, scratch, tag + "-again", alone);
    for (size_t k = 0; k < again.size(); ++k) runs[again[k]] = second[k];
    return runs;
}

}  // namespace wine
