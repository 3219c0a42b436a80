// libpelshim-1.dll as a Windows program meets it: the library's C consumer
// (tests/library/consumer/link_tree.c), built with mingw-w64 against the
// DLL's import library, links a tree under Wine, once by reading it
// (pel_shim_link_tree) and once from the bin maps it holds
// (pel_shim_link_packages, the tree's package.json files gone). Each .bin
// must be the host pelx link's for the same tree, byte for byte and with
// the same hard links, and a shim it placed must run its target.

#include <sys/stat.h>

#include <map>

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

TEST_F(LibraryDllTest, LinksATreeAsPelxDoesAndItsShimRuns) {
    // The program and the DLL alone in a directory: it needs no other DLL.
    fs::path app = scratch() / "app";
    fs::create_directories(app);
    fs::copy_file(PEL_LIBRARY_CONSUMER, app / "link_tree.exe");
    fs::copy_file(PEL_LIBRARY_DLL, app / fs::path(PEL_LIBRARY_DLL).filename());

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
              "abi_version 1\n"
              "status_name PEL_SHIM_REFUSED\n"
              "encode PEL_SHIM_OK\n"
              "encoded 46 bytes\n"
              "decode PEL_SHIM_OK\n"
              "decoded target tool\\cli.js\n"
              "decoded interpreter node \n"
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

}  // namespace
}  // namespace e2e
