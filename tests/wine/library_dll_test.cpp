// libpelshim-1.dll as a Windows program meets it: the library's C consumer
// (tests/library/consumer/link_tree.c), built with mingw-w64 against the
// DLL's import library, links a tree under Wine, once by reading it
// (pel_shim_link_tree) and once from the bin maps it holds
// (pel_shim_link_packages, the tree's package.json files gone). Each .bin
// must be the host pelx link's for the same tree, byte for byte and with
// the same hard links, and a shim it placed must run its target. It also
// takes one command away (pel_shim_remove) while that command's shim runs.

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class LibraryDllTest : public WineTest {};

// Every file of `bin`, by name: its bytes and its number of links.
std::map<std::string, std::pair<std::string, nlink_t>> bin_files(const fs::path& bin) {
    std::map<std::string, std::pair<std::string, nlink_t>> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(bin)) {
        struct stat status {};
        EXPECT_EQ(stat(entry.path().c_str(), &status), 0) << entry.path();
        files[entry.path().filename().string()] = {file_bytes(entry.path()), status.st_nlink};
    }
    return files;
}

// The tree of the bin maps handed to link_tree.c's packages mode.
void write_tree(const fs::path& node_modules) {
    write_file(node_modules / "tool" / "package.json",
               R"({"name":"tool","bin":{"tool":"cli.js","tool-b":"b.cmd"}})");
    write_file(node_modules / "tool" / "cli.js", "#!/usr/bin/env node\n");
    write_file(node_modules / "tool" / "b.cmd", "@echo off\r\n");
    write_file(node_modules / "other" / "package.json", R"({"name":"other","bin":{"con":"x.js"}})");
    write_file(node_modules / "other" / "x.js", "");
}

// The directory `app` below `scratch`, holding the C program link_tree.exe and
// the DLL alone: the program needs no other DLL.
fs::path consumer_alone(const fs::path& scratch) {
    fs::path app = scratch / "app";
    fs::create_directories(app);
    fs::copy_file(PEL_LIBRARY_CONSUMER, app / "link_tree.exe");
    fs::copy_file(PEL_LIBRARY_DLL, app / fs::path(PEL_LIBRARY_DLL).filename());
    return app;
}

TEST_F(LibraryDllTest, LinksATreeAsPelxDoesAndItsShimRuns) {
    fs::path app = consumer_alone(scratch());

    fs::path by_pelx = scratch() / "by-pelx" / "node_modules";
    write_tree(by_pelx);
    RunOptions quiet;
    wine::ProcessResult linked = wine::run_program({PEL_PELX, "link", by_pelx.string()}, quiet);
    ASSERT_EQ(linked.wait_status, 0) << linked.standard_error;
    const auto expected_files = bin_files(by_pelx / ".bin");
    ASSERT_EQ(expected_files.size(), 4u);

    const std::string expected_records =
        "refused con: CON is a reserved device name on Windows\n"
        "linked tool\n"
        "linked tool-b\n"
        "status PEL_SHIM_OK, 3 records\n";
    fs::path with_node = program_directory("with-node", {"node.exe"});
    for (const std::string mode : {"tree", "packages"}) {
        SCOPED_TRACE(mode);
        fs::path node_modules = scratch() / mode / "node_modules";
        write_tree(node_modules);
        // "-": the x64 image the library carries, as the host pelx's.
        std::vector<std::string> words = {mode, narrow(dos_path_of(node_modules)), "-"};
        if (mode == "packages") {
            fs::remove(node_modules / "tool" / "package.json");
            fs::remove(node_modules / "other" / "package.json");
            // The bin maps link_tree.c is handed, not in the packages' sorted order.
            fs::path maps = scratch() / "maps.txt";
            write_file(maps, "other\tcon\tx.js\ntool\ttool\tcli.js\ntool\ttool-b\tb.cmd\n");
            words.push_back(narrow(dos_path_of(maps)));
        }
        wine::ProcessResult result = wine::run_windows_program(app / "link_tree.exe", words, quiet);
        std::string records = result.standard_output;
        std::erase(records, '\r');
        EXPECT_EQ(result.wait_status, 0) << result.standard_error;
        EXPECT_EQ(records, expected_records) << result.standard_error;
        EXPECT_EQ(bin_files(node_modules / ".bin"), expected_files)
            << "the DLL's .bin is not the host pelx's";

        RunOptions options;
        options.environment["WINEPATH"] = narrow(dos_path_of(with_node));
        std::u16string bin = dos_path_of(node_modules) + u"\\.bin\\";
        DriverRun shim = run(bin + u"tool.exe -v", options);
        expect_probe_ran(shim,
                         ProbeSaw{u"node \"" + dos_path_of(node_modules) + u"\\tool\\cli.js\" -v",
                                  dos_path_of(scratch())});
    }
}

// The library as a program of the MSVC toolchain calls it: msvc_consumer.exe
// (tests/wine/programs), built for the MSVC target against the release's
// libpelshim-1.lib with no C run-time, beside the DLL alone. Each call gives
// what the header says it gives, and the tree's shim is the image carried.
TEST_F(LibraryDllTest, AnMsvcProgramCallsItThroughItsImportLibrary) {
    fs::path app = scratch() / "msvc";
    fs::create_directories(app);
    fs::copy_file(PEL_MSVC_CONSUMER, app / "msvc_consumer.exe");
    fs::copy_file(PEL_LIBRARY_DLL, app / fs::path(PEL_LIBRARY_DLL).filename());
    fs::path node_modules = scratch() / "tree" / "node_modules";
    write_file(node_modules / "tool" / "package.json",
               R"({"name":"tool","bin":{"tool":"cli.js"}})");
    write_file(node_modules / "tool" / "cli.js", "#!/usr/bin/env node\n");

    RunOptions quiet;
    wine::ProcessResult result = wine::run_windows_program(
        app / "msvc_consumer.exe", {narrow(dos_path_of(node_modules))}, quiet);
    EXPECT_EQ(result.wait_status, 0) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "version " PEL_LIBRARY_VERSION
              "\n"
              "header_version " PEL_LIBRARY_VERSION
              "\n"
              "abi_version 1\n"
              "status_name PEL_SHIM_REFUSED\n"
              "encode PEL_SHIM_OK\n"
              "encoded 46 bytes\n"
              "decode PEL_SHIM_OK\n"
              "decoded target tool\\cli.js\n"
              "decoded interpreter node\n"
              "decoded flags 0x0006\n"
              "explain PEL_SHIM_OK\n"
              "command_line node \"C:\\p\\node_modules\\tool\\cli.js\" -v\n"
              "pel_retry pel \"C:\\p\\node_modules\\tool\\cli.js\" -v\n"
              "encode a quote PEL_SHIM_REFUSED\n"
              "message the target holds a double quote; the shim puts the target between "
              "double quotes, so the child would read the path as ending there\n"
              "linked tool\n"
              "link_tree PEL_SHIM_OK\n"
              "records 1\n");
    EXPECT_EQ(file_bytes(node_modules / ".bin" / "tool.exe"), file_bytes(PEL_SHIM_IMAGE));
    EXPECT_TRUE(fs::exists(node_modules / ".bin" / "tool.pelx"));
}

// Windows lets no running image be removed, and neither does Wine: a
// removal of a command whose shim runs puts the image aside, under a name
// of its own, and the command is gone. Its bin metadata goes, the other
// commands stay, and a later removal, once the shim has ended, removes what
// was put aside; the name is then not there. A NAME.exe that is no shim is
// left, and is a conflict. Names are found as Windows finds them, without
// their case.
TEST_F(LibraryDllTest, RemovesACommandWhileItsShimRuns) {
    fs::path app = consumer_alone(scratch());
    fs::path node_modules = scratch() / "project" / "node_modules";
    write_tree(node_modules);
    RunOptions quiet;
    wine::ProcessResult linked =
        wine::run_program({PEL_PELX, "link", node_modules.string()}, quiet);
    ASSERT_EQ(linked.wait_status, 0) << linked.standard_error;
    fs::path bin = node_modules / ".bin";
    write_file(bin / "foreign.exe", "MZ another program");
    const std::string bin_dos = narrow(dos_path_of(bin));
    auto remove = [&](const char* name) {
        wine::ProcessResult result =
            wine::run_windows_program(app / "link_tree.exe", {"remove", bin_dos, name}, quiet);
        std::erase(result.standard_output, '\r');
        EXPECT_EQ(result.standard_error, "");
        return result;
    };
    auto names = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bin)) {
            std::string name = entry.path().filename().string();
            names.push_back(name.starts_with(".pelx-old-") ? "(put aside)" : name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    // The probe, as node, reads standard input, which the harness holds open
    // until the probe is ended here.
    const std::string marker = "still-running-" + std::to_string(getpid());
    wine::BatchOptions running;
    running.run.environment["WINEPATH"] =
        narrow(dos_path_of(program_directory("with-node", {"node.exe"})));
    running.run.environment["PROBE_STDIN"] = "1";
    running.run.standard_input_held_open = true;
    running.per_run_limit = std::chrono::milliseconds{120000};
    std::vector<wine::BatchRun> shim_runs;
    std::thread shim([&] {
        shim_runs = wine::run_batch_through_driver(
            {dos_path_of(bin / "tool.exe") + u" " + fs::path(marker).u16string()}, scratch(),
            "running", running);
    });
    std::optional<pid_t> probe = process_with(marker, std::chrono::seconds{60});
    wine::ProcessResult removed;
    std::vector<std::string> while_running;
    if (probe) {
        removed = remove("TOOL");
        while_running = names();
        kill(*probe, SIGKILL);
    }
    shim.join();
    ASSERT_TRUE(probe.has_value()) << "the shim's child never started";
    ASSERT_EQ(shim_runs.size(), 1u);
    EXPECT_TRUE(shim_runs[0].exit_code.has_value()) << "the shim did not end with its child";

    EXPECT_EQ(removed.wait_status, 0) << removed.standard_output;
    EXPECT_EQ(removed.standard_output, "pruned TOOL\nstatus PEL_SHIM_OK, 1 records\n");
    EXPECT_EQ(while_running, (std::vector<std::string>{"(put aside)", "foreign.exe", "tool-b.exe",
                                                       "tool-b.pelx"}));

    wine::ProcessResult foreign = remove("foreign");
    EXPECT_EQ(foreign.wait_status, 0) << foreign.standard_output;
    EXPECT_EQ(foreign.standard_output, "conflict foreign: " + bin_dos +
                                           "\\foreign.exe is not a shim; it is left as it is\n"
                                           "status PEL_SHIM_OK, 1 records\n");
    wine::ProcessResult again = remove("tool");
    EXPECT_EQ(again.wait_status, 0) << again.standard_output;
    EXPECT_EQ(again.standard_output, "absent tool: there is no " + bin_dos +
                                         "\\tool.exe\nstatus PEL_SHIM_OK, 1 records\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"foreign.exe", "tool-b.exe", "tool-b.pelx"}));
    EXPECT_EQ(file_bytes(bin / "foreign.exe"), "MZ another program");
}

}  // namespace
}  // namespace e2e
