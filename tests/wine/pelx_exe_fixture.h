#pragma once

// What the tests of pelx.exe share: the host pelx and pelx.exe run on the
// same words, a Windows command line's arguments and paths, and the
// packages of every way a command runs.

#include <sys/wait.h>

#include <algorithm>
#include <optional>

#include "e2e_fixture.h"
#include "lib/scripted/scripted_process.h"

namespace e2e {

// `word` as one argument of a Windows command line, in the form the C
// run-time splits back into exactly `word`.
inline std::u16string argument_of(const std::u16string& word) {
    if (!word.empty() && word.find_first_of(u" \t\"") == std::u16string::npos) return word;
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t unit : word) {
        if (unit == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(unit == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
        backslashes = 0;
        out += unit;
    }
    out.append(backslashes * 2, u'\\');
    return out + u"\"";
}

// A relative path with Windows' separators.
inline std::u16string windows_relative(const fs::path& relative) {
    std::u16string text = relative.u16string();
    for (char16_t& unit : text) {
        if (unit == u'/') unit = u'\\';
    }
    return text;
}

// A path below `base` (ASCII) as pelx.exe sees it through drive Z:.
inline std::u16string dos_form(const fs::path& base, const fs::path& relative) {
    return dos_path_of(base) + u"\\" + windows_relative(relative);
}

struct Ran {
    std::string out;
    std::string err;
    std::optional<uint32_t> status;
};

class PelxExeTest : public WineTest {
protected:
    // The host pelx with `words`, in `directory`.
    static Ran host_pelx(const std::vector<std::u16string>& words, const fs::path& directory) {
        std::vector<std::string> argv = {PEL_PELX};
        for (const std::u16string& word : words) argv.push_back(utf8_of(word));
        RunOptions options;
        options.working_directory = directory;
        wine::ProcessResult result = wine::run_program(argv, options);
        EXPECT_TRUE(WIFEXITED(result.wait_status)) << "host pelx did not end normally";
        return Ran{result.standard_output, result.standard_error,
                   static_cast<uint32_t>(WEXITSTATUS(result.wait_status))};
    }

    // pelx.exe with each line of `lines` as its exact arguments, one run
    // after the other in one driver, in `directory`.
    std::vector<Ran> windows_pelx(
        const std::vector<std::vector<std::u16string>>& lines, const fs::path& directory,
        std::chrono::milliseconds per_run_limit = wine::BatchOptions{}.per_run_limit) {
        std::vector<std::u16string> command_lines;
        for (const std::vector<std::u16string>& words : lines) {
            std::u16string command_line = argument_of(dos_path_of(PEL_PELX_EXE));
            for (const std::u16string& word : words) command_line += u" " + argument_of(word);
            command_lines.push_back(command_line);
        }
        wine::BatchOptions options;
        options.run.working_directory = directory;
        options.per_run_limit = per_run_limit;
        std::vector<Ran> ran;
        for (const wine::BatchRun& run :
             wine::run_batch_through_driver(command_lines, scratch(), "pelx", options)) {
            EXPECT_FALSE(run.timed_out);
            ran.push_back(Ran{run.standard_output, run.standard_error, run.exit_code});
        }
        return ran;
    }

    // scratch()/share as a share, \\SERVER\share, on a server named for
    // this test: tests run at once in one prefix, each with its own share.
    std::u16string share_of_scratch() {
        std::string server =
            std::string("pelx-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        std::transform(server.begin(), server.end(), server.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        fs::path unc_server = wine::prefix() / "dosdevices" / "unc" / server;
        fs::create_directories(unc_server);
        fs::remove(unc_server / "share");
        fs::create_directories(scratch() / "share");
        fs::create_directory_symlink(scratch() / "share", unc_server / "share");
        return u"\\\\" + fs::path(server).u16string() + u"\\share\\";
    }
};

// Packages of every way a command runs, and some that are refused or
// skipped; the probe is copied in as the direct program. greet's script
// lies in `script_directory` of its package.
inline void write_packages(const fs::path& node_modules, const fs::path& script_directory = "bin") {
    write_file(node_modules / "greeter" / "package.json",
               R"({"name": "greeter", "bin": {"greet": ")" + script_directory.string() +
                   R"(/greet.js"}})");
    write_file(node_modules / "greeter" / script_directory / "greet.js",
               "#!/usr/bin/env node\nhello()\n");
    write_file(node_modules / "@sc\u00f6pe" / "r\u00fcntime" / "package.json",
               R"({"name": "@sc)"
               "\u00f6"
               R"(pe/r)"
               "\u00fc"
               R"(ntime", "bin": "cli.js"})");
    write_file(node_modules / "@sc\u00f6pe" / "r\u00fcntime" / "cli.js",
               "\xEF\xBB\xBF#!/usr/bin/env pel\r\nrun()\r\n");
    write_file(node_modules / "native kit" / "package.json",
               R"({"name": "native kit", "bin": {"native": "bin/native.exe"}})");
    fs::create_directories(node_modules / "native kit" / "bin");
    fs::copy_file(PEL_PROBE_IMAGE, node_modules / "native kit" / "bin" / "native.exe");
    write_file(node_modules / "hostile" / "package.json",
               R"({"name": "hostile", "bin": {"con": "a.js", "up": "../greeter/bin/greet.js",
                  "x:y": "a.js", "gone": "missing.js"}})");
    write_file(node_modules / "hostile" / "a.js", "#!/usr/bin/env node\n");
    write_file(node_modules / "broken" / "package.json", R"({"name": "broken", "bin": )");
    // A symbolic link of the host, which Wine shows as a reparse point, out
    // of the package.
    write_file(node_modules / "linky" / "package.json",
               R"({"name": "linky", "bin": {"out": "lib/greet.js"}})");
    fs::create_directory_symlink("../greeter/bin", node_modules / "linky" / "lib");
}

// The names of the files in `directory`, in order.
inline std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace e2e
