// Shims started while pelx.exe writes their .bin: driver.exe --loop starts
// the shims of a small tree over and over while a first link, a re-link (a
// command's target and every image changed) and a prune (a package removed)
// run on it. Every start must run its target, the old or the new one, or,
// for a command being removed, find its NAME.exe or its NAME.pelx gone; no
// start may see a torn shim or torn bin metadata (metadata_invalid,
// metadata_out_of_bounds, an image Windows cannot start). Between the writes
// each start must give exactly what the .bin then holds.

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"
#include "lib/text/utf16le.h"
#include "src/report/failure.h"

namespace e2e {
namespace {

namespace chrono = std::chrono;

constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
// Wine's CreateProcessW opens the image, and the new process opens it again
// by its name: an image removed between the two gives this.
constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
// The probe's exit code as every command's node: no report gives it.
constexpr uint32_t probe_exit_code = 42;
constexpr int loops = 4;
constexpr int rounds = 4;
// Starts of each loop at each state of the .bin, before and after each write.
constexpr size_t starts_between = 3;
// How a start that Wine could not bring up is counted.
constexpr const char* wine_failed = "Wine could not start a process";

// FILETIME's units: 100 ns since 1601, which Wine's system time gives as
// the host's clock does.
constexpr uint64_t filetime_of_unix_epoch = 116444736000000000;
uint64_t filetime_now() {
    return filetime_of_unix_epoch +
           chrono::duration_cast<chrono::duration<uint64_t, std::ratio<1, 10000000>>>(
               chrono::system_clock::now().time_since_epoch())
               .count();
}

// One start of a loop, as driver.exe --loop logs it.
struct Start {
    size_t command = 0;
    uint64_t began = 0;
    uint64_t ended = 0;
    std::string result;
    std::string standard_output;
    std::string standard_error;
};

// Every whole record of a log; a record still being written is left out.
std::vector<Start> starts_in(const std::string& log) {
    std::vector<Start> starts;
    for (size_t at = 0;;) {
        size_t line_end = log.find('\n', at);
        if (line_end == std::string::npos) return starts;
        std::istringstream line(log.substr(at, line_end - at));
        Start start;
        size_t out = 0, err = 0;
        if (!(line >> start.command >> start.began >> start.ended >> out >> err >> start.result)) {
            throw std::runtime_error("a record of the loop's log does not read: " +
                                     log.substr(at, line_end - at));
        }
        if (line_end + 1 + out + err > log.size()) return starts;
        start.standard_output = log.substr(line_end + 1, out);
        start.standard_error = log.substr(line_end + 1 + out, err);
        starts.push_back(start);
        at = line_end + 1 + out + err;
    }
}

class Readers : public WineTest {};

TEST_F(Readers, ShimsStartedWhileLinkRelinkAndPruneWriteRunTheirTargets) {
    fs::path node_modules = scratch() / "tree" / "node_modules";
    fs::path bin = node_modules / ".bin";
    auto add_package = [&](const std::string& name, const std::string& command,
                           const std::string& script) {
        write_file(
            node_modules / name / "package.json",
            R"({"name": ")" + name + R"(", "bin": {")" + command + R"(": ")" + script + R"("}})");
        write_file(node_modules / name / script, "#!/usr/bin/env node\n");
    };
    add_package("keep", "stay", "stay.js");
    add_package("moves", "move", "old.js");
    add_package("goes", "gone", "gone.js");
    write_file(node_modules / "moves" / "new.js", "#!/usr/bin/env node\n");
    fs::path other_image = scratch() / "other-shim.exe";
    write_file(other_image, file_bytes(PEL_SHIM_IMAGE) + "\n");

    // What a start of each command may give, by name.
    const std::array<std::string, 3> commands = {"stay", "move", "gone"};
    const std::u16string tail = u" a";
    const std::u16string cwd = dos_path_of(scratch());
    auto ran = [&](const std::string& package, const std::string& script) {
        return probe_output(ProbeSaw{u"node \"" + dos_path_of(node_modules) + u"\\" +
                                         fs::path(package).u16string() + u"\\" +
                                         fs::path(script).u16string() + u"\"" + tail,
                                     cwd});
    };
    const std::map<std::string, std::string> targets = {
        {"ran stay.js", ran("keep", "stay.js")},
        {"ran old.js", ran("moves", "old.js")},
        {"ran new.js", ran("moves", "new.js")},
        {"ran gone.js", ran("goes", "gone.js")},
    };
    auto outcome_of = [&](const Start& start) -> std::string {
        if (start.result == "create_process_error=" + std::to_string(ERROR_FILE_NOT_FOUND) ||
            start.result == "create_process_error=" + std::to_string(ERROR_PATH_NOT_FOUND)) {
            return "no NAME.exe";
        }
        if (start.result == "create_process_error=" + std::to_string(ERROR_MOD_NOT_FOUND)) {
            return "NAME.exe gone as it started";
        }
        if (start.result == "create_process_error=" + std::to_string(ERROR_SHARING_VIOLATION)) {
            return "NAME.exe held open";
        }
        // While many processes start at once Wine now and then cannot bring
        // one up: the driver's start of the shim or the shim's of its child
        // fails for it, whatever pelx writes. Such starts are counted and
        // not judged.
        if (start.result == "create_process_error=" + std::to_string(wine::ERROR_INTERNAL_ERROR) ||
            (start.result == "exit_code=255" && start.standard_output.empty() &&
             start.standard_error == report_of(FailureCode::create_process_failed))) {
            return wine_failed;
        }
        if (start.result == "exit_code=" + std::to_string(probe_exit_code) &&
            start.standard_error.empty()) {
            for (const auto& [name, output] : targets) {
                if (start.standard_output == output) return name;
            }
        }
        if (start.result == "exit_code=255" && start.standard_output.empty()) {
            for (int number = 0; number < failure_code_count; ++number) {
                FailureCode code = static_cast<FailureCode>(number);
                if (code != FailureCode::interpreter_not_found &&
                    start.standard_error == report_of(code)) {
                    return kind_name_of(code);
                }
            }
        }
        return "SOMETHING ELSE: " + start.result + ", output " + start.standard_output +
               ", error " + start.standard_error;
    };

    // The writes, in turn, and the state of the .bin after each: what a
    // start of each command then gives. Rounds of a re-link (the target of
    // move and every image changed), a prune (package goes removed) and a
    // link that adds goes again follow the first link, so that more starts
    // meet a write.
    using Outcomes = std::array<std::string, 3>;
    struct Write {
        const char* name;
        std::vector<std::string> words;
        Outcomes after;
    };
    const std::string tree = narrow(dos_path_of(node_modules));
    const std::string images[2] = {narrow(dos_path_of(PEL_SHIM_IMAGE)),
                                   narrow(dos_path_of(other_image))};
    const Outcomes before = {"no NAME.exe", "no NAME.exe", "no NAME.exe"};
    std::vector<Write> writes = {
        {"the first link", {"link", tree}, {"ran stay.js", "ran old.js", "ran gone.js"}}};
    for (int round = 0; round < rounds; ++round) {
        const char* target = round % 2 == 0 ? "ran new.js" : "ran old.js";
        const std::string& image = images[(round + 1) % 2];
        writes.push_back(
            {"a re-link", {"link", tree, "--shim", image}, {"ran stay.js", target, "ran gone.js"}});
        writes.push_back({"a prune",
                          {"link", tree, "--prune", "--shim", image},
                          {"ran stay.js", target, "no NAME.exe"}});
        writes.push_back({"a link that adds a command",
                          {"link", tree, "--shim", image},
                          {"ran stay.js", target, "ran gone.js"}});
    }
    auto state_before = [&](size_t write) -> const Outcomes& {
        return write == 0 ? before : writes[write - 1].after;
    };
    // What the tree's files say before each write.
    auto prepare = [&](size_t write) {
        const std::string& words = writes[write].name;
        if (words == "a re-link") {
            bool to_new = writes[write].after[1] == "ran new.js";
            write_file(node_modules / "moves" / "package.json",
                       std::string(R"({"name": "moves", "bin": {"move": ")") +
                           (to_new ? "new.js" : "old.js") + R"("}})");
        }
        if (words == "a prune") fs::rename(node_modules / "goes", scratch() / "goes");
        if (words == "a link that adds a command") {
            fs::rename(scratch() / "goes", node_modules / "goes");
        }
    };

    // The loops, each starting every command in turn, from its own one.
    fs::path stop = scratch() / "stop";
    RunOptions loop_options;
    loop_options.environment["PROBE_EXIT"] = std::to_string(probe_exit_code);
    loop_options.environment["WINEPATH"] =
        narrow(dos_path_of(program_directory("path", {"node.exe"})));
    loop_options.working_directory = scratch();
    std::array<wine::ProcessResult, loops> loop_results;
    std::array<std::atomic<bool>, loops> loop_ended = {};
    std::atomic<int> loops_made_again{0};
    std::vector<std::thread> threads;
    for (int loop = 0; loop < loops; ++loop) {
        fs::path stem = scratch() / ("loop" + std::to_string(loop) + "-");
        for (size_t k = 0; k < commands.size(); ++k) {
            const std::string& command = commands[(loop + k) % commands.size()];
            write_file(stem.string() + std::to_string(k) + ".cmdline",
                       utf16le_bytes(u"\"" + dos_path_of(bin / (command + ".exe")) + u"\"" + tail));
        }
        threads.emplace_back([&, loop, stem] {
            for (int again = 0;; ++again) {
                wine::ProcessResult result = wine::run_windows_program(
                    PEL_DRIVER_IMAGE,
                    {"--loop", narrow(dos_path_of(stem)), std::to_string(commands.size()),
                     std::to_string(chrono::milliseconds(wine::hang_limit).count()),
                     narrow(dos_path_of(stop))},
                    loop_options);
                // Under load Wine now and then ends a driver without a word
                // (exit code 1, nothing written; wine_session.cpp tells
                // more): the loop goes on in a new driver, its log so far
                // kept under the next free name.
                bool without_a_word =
                    WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 1 &&
                    result.standard_output.empty() && result.standard_error.empty();
                if (!without_a_word || fs::exists(stop)) {
                    loop_results[loop] = result;
                    break;
                }
                fs::rename(stem.string() + ".log", stem.string() + ".log." + std::to_string(again));
                ++loops_made_again;
            }
            loop_ended[loop] = true;
        });
    }
    auto log_of = [&](int loop) {
        std::string stem = (scratch() / ("loop" + std::to_string(loop) + "-")).string();
        // Each log on its own: one whose driver was ended may end in half
        // a record.
        std::vector<Start> starts;
        auto add = [&](const std::string& log) {
            for (Start& start : starts_in(file_bytes(log))) starts.push_back(std::move(start));
        };
        for (int again = 0; fs::exists(stem + ".log." + std::to_string(again)); ++again) {
            add(stem + ".log." + std::to_string(again));
        }
        if (fs::exists(stem + ".log")) add(stem + ".log");
        return starts;
    };
    // Waits until every loop has started every command `starts_between`
    // times more than it had when called: what a state gives is seen, however
    // slowly the machine runs. Gives false at once when a loop has ended; the
    // limit only catches one that hangs.
    auto wait_for_starts = [&] {
        std::array<size_t, loops> had;
        for (int loop = 0; loop < loops; ++loop) had[loop] = log_of(loop).size();
        auto deadline = chrono::steady_clock::now() + wine::hang_limit;
        for (int loop = 0; loop < loops;) {
            if (log_of(loop).size() >= had[loop] + starts_between * commands.size()) {
                ++loop;
            } else if (loop_ended[loop] || chrono::steady_clock::now() > deadline) {
                return false;
            } else {
                std::this_thread::sleep_for(chrono::milliseconds{20});
            }
        }
        return true;
    };

    // Each write, as pelx.exe runs it, from its start of Wine to its end.
    std::vector<std::pair<uint64_t, uint64_t>> write_times(writes.size());
    std::vector<wine::ProcessResult> write_results(writes.size());
    bool loops_ran = wait_for_starts();
    for (size_t write = 0; write < writes.size() && loops_ran; ++write) {
        prepare(write);
        RunOptions quiet;
        write_times[write].first = filetime_now();
        write_results[write] = wine::run_windows_program(PEL_PELX_EXE, writes[write].words, quiet);
        write_times[write].second = filetime_now();
        loops_ran = wait_for_starts();
    }
    write_file(stop, "");
    for (std::thread& thread : threads) thread.join();

    ASSERT_TRUE(loops_ran) << "a loop ended or hung before the writes were done";
    for (size_t write = 0; write < writes.size(); ++write) {
        SCOPED_TRACE(std::to_string(write) + ": " + writes[write].name);
        const wine::ProcessResult& result = write_results[write];
        EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
            << result.standard_output << result.standard_error;
        EXPECT_EQ(result.standard_error, "");
    }
    // What each start gave, counted by when it ran: in a state of the .bin
    // between writes, or while a write ran (from its start to its end).
    std::map<std::string, std::map<std::string, size_t>> counts;
    std::vector<std::string> wrong;
    size_t total = 0;
    for (int loop = 0; loop < loops; ++loop) {
        const wine::ProcessResult& result = loop_results[loop];
        // Wine's new process says so on the loop's own standard error when
        // it finds its image gone.
        static const std::regex image_gone(R"(wine: failed to open L"[^"\n]*": c0000135\n)");
        std::string said = result.standard_error;
        size_t images_gone = std::distance(
            std::sregex_iterator(said.begin(), said.end(), image_gone), std::sregex_iterator());
        said = std::regex_replace(said, image_gone, "");
        EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0 &&
                    result.standard_output.empty() && said.empty())
            << "loop " << loop << ": wait status " << result.wait_status << ", "
            << result.standard_output << said;
        size_t starts_gone = 0;
        for (const Start& start : log_of(loop)) {
            starts_gone += outcome_of(start) == "NAME.exe gone as it started";
            ++total;
            size_t command = (loop + start.command) % commands.size();
            std::string outcome = outcome_of(start);
            // The state the start saw, or the writes it overlapped.
            size_t state = 0;
            while (state < writes.size() && start.ended > write_times[state].first) ++state;
            std::set<std::string> allowed = {state_before(state)[command], wine_failed};
            std::string when = state == 0 ? "before the first link" : "between writes";
            for (size_t write = 0; write < writes.size(); ++write) {
                bool overlaps = start.began < write_times[write].second &&
                                start.ended > write_times[write].first;
                if (!overlaps) continue;
                when = std::string("during ") + writes[write].name;
                allowed.insert(state_before(write)[command]);
                allowed.insert(writes[write].after[command]);
                // Windows replaces no running image: pelx renames it aside
                // and then renames the new one into its place, and a start
                // between the two finds no NAME.exe, or loses it between
                // Wine's two opens.
                if (writes[write].name == std::string("a re-link")) {
                    allowed.insert("no NAME.exe");
                    allowed.insert("NAME.exe gone as it started");
                }
                // A link that makes names holds the file of a shim open
                // while it gives it its other names (as hard links); under
                // Wine a start of that file meanwhile fails so. It is whole.
                if (writes[write].name != std::string("a re-link") &&
                    writes[write].name != std::string("a prune")) {
                    allowed.insert("NAME.exe held open");
                }
                // A command being removed may find its bin metadata gone
                // before its NAME.exe, or its NAME.exe gone as it starts.
                if (writes[write].after[command] == "no NAME.exe") {
                    allowed.insert(kind_name_of(FailureCode::metadata_not_found));
                    allowed.insert("NAME.exe gone as it started");
                }
            }
            ++counts[when][commands[command] + ": " + outcome];
            if (!allowed.count(outcome)) {
                wrong.push_back(commands[command] + " " + when + ": " + outcome);
            }
        }
        EXPECT_EQ(images_gone, starts_gone) << "loop " << loop;
    }
    std::cout << total << " starts of the shims, " << loops << " loops at once ("
              << loops_made_again << " made again after Wine ended one)\n";
    for (const auto& [when, outcomes] : counts) {
        std::cout << "  " << when << "\n";
        for (const auto& [outcome, count] : outcomes) {
            std::cout << "    " << std::left << std::setw(36) << outcome << std::right
                      << std::setw(6) << count << "\n";
        }
    }
    for (const Write& write : writes) {
        EXPECT_GT(counts[std::string("during ") + write.name].size(), 0u)
            << "no start ran during " << write.name;
    }
    EXPECT_EQ(wrong.size(), 0u) << [&] {
        std::string all;
        for (size_t k = 0; k < wrong.size() && k < 10; ++k) all += wrong[k] + "\n";
        return all;
    }();
}

}  // namespace
}  // namespace e2e
