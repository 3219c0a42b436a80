// pelx.exe, the Windows build of pelx, held to the host pelx: the same
// command lines give the same output, exit status and files, with the
// arguments read as UTF-16 and every form of Windows path a user may give.

#include <gtest/gtest.h>

#include "pelx_exe_fixture.h"

namespace e2e {
namespace {

// The same words in a directory of each side's own, one after the other:
// each command's output and status, then every file left, byte for byte.
TEST_F(PelxExeTest, GivesTheHostsOutputAndFiles) {
    const std::u16string file = u"t\u00f6\u00f6l \u540d.pelx";
    const std::u16string image = u"C:\\p \u00e4\\node_modules\\.bin\\t\u00f6\u00f6l.exe";
    const std::vector<std::vector<std::u16string>> lines = {
        {u"write", file, u"--target", u"pkg \u00fc\\cli.js", u"--interpreter", u"node --flag",
         u"--node"},
        {u"show", file},
        {u"show", file, u"--json"},
        {u"explain", file, u"--image", image, u"--command-line",
         u"t\u00f6\u00f6l \"a b\" c\\\\ \U0001F600"},
        {u"explain", file, u"--image", image, u"--command-line", u"t\u00f6\u00f6l x", u"--json"},
        // An outside-BMP character in the target, written over the first file.
        {u"write", file, u"--target=pkg\\\U0001F600.exe"},
        {u"show", file, u"--json"},
        {u"write", u"refused.pelx", u"--target", u"a.js", u"--node"},
        // Each system gives its own reason after the last ": ".
        {u"show", u"refused.pelx"},
        {u"write", u"--help"},
        {u"--help"},
        {u"explain", file, u"--unknown"},
        {u"frobnicate"},
        {},
    };
    fs::path host_directory = scratch() / "host \u00fc d";
    fs::path windows_directory = scratch() / "windows \u00fc d";
    fs::create_directories(host_directory);
    fs::create_directories(windows_directory);

    std::vector<Ran> windows = windows_pelx(lines, windows_directory);
    ASSERT_EQ(windows.size(), lines.size());
    for (size_t index = 0; index < lines.size(); ++index) {
        Ran host = host_pelx(lines[index], host_directory);
        std::string words = lines[index].empty() ? "" : utf8_of(lines[index][0]);
        if (lines[index].size() > 1) words += " " + utf8_of(lines[index][1]);
        SCOPED_TRACE("pelx " + words);
        EXPECT_EQ(windows[index].out, host.out);
        if (host.err.starts_with("pelx show: cannot read ")) {
            EXPECT_EQ(windows[index].err.substr(0, windows[index].err.rfind(": ")),
                      host.err.substr(0, host.err.rfind(": ")));
        } else {
            EXPECT_EQ(windows[index].err, host.err);
        }
        EXPECT_EQ(windows[index].status, host.status);
    }
    // The rows that show the file stand for nothing if it was never written.
    EXPECT_NE(file_bytes(host_directory / fs::path(file)), "");

    std::vector<std::string> host_names, windows_names;
    for (const auto& entry : fs::directory_iterator(host_directory)) {
        host_names.push_back(entry.path().filename().string());
    }
    for (const auto& entry : fs::directory_iterator(windows_directory)) {
        windows_names.push_back(entry.path().filename().string());
    }
    std::sort(host_names.begin(), host_names.end());
    std::sort(windows_names.begin(), windows_names.end());
    EXPECT_EQ(windows_names, host_names);
    for (const std::string& name : host_names) {
        EXPECT_EQ(file_bytes(windows_directory / name), file_bytes(host_directory / name)) << name;
    }
}

// Each form of path writes the file where Windows puts it, and show and
// explain read it back through the same form.
TEST_F(PelxExeTest, TakesEveryFormOfPath) {
    // Below 260 units in all only with the short base; each row's file
    // lies in a directory with spaces and characters outside ASCII.
    const fs::path named = "d\u00efr \u00fc/t\u00f6\u00f6l \u540d.pelx";
    fs::path deep = "l\u00f6ng p\u00e4th";
    while (dos_form(scratch(), deep).size() < 300) deep /= "a directory of twenty";
    deep /= named;

    // C: is the prefix's drive_c.
    fs::path drive_c_directory = "pelx-exe-test";
    fs::remove_all(wine::prefix() / "drive_c" / drive_c_directory);
    const std::u16string unc_share = share_of_scratch();

    struct Row {
        const char* name;
        std::u16string windows_path;
        fs::path linux_path;
    };
    const Row rows[] = {
        {"a drive letter", u"C:\\" + windows_relative(drive_c_directory / named),
         wine::prefix() / "drive_c" / drive_c_directory / named},
        {"a path of the \\\\?\\ form", u"\\\\?\\" + dos_form(scratch(), "verbatim" / named),
         scratch() / "verbatim" / named},
        {"a UNC path", unc_share + u"unc\\" + windows_relative(named),
         scratch() / "share" / "unc" / named},
        {"a UNC path of the \\\\?\\ form",
         u"\\\\?\\UNC" + unc_share.substr(1) + u"verbatim unc\\" + windows_relative(named),
         scratch() / "share" / "verbatim unc" / named},
        {"a path relative to the current directory, with forward slashes",
         fs::path("relative" / named).u16string(), scratch() / "relative" / named},
        {"a path of more than 260 units", dos_form(scratch(), deep), scratch() / deep},
        {"a long path of the \\\\?\\ form", u"\\\\?\\" + dos_form(scratch(), "v" / deep),
         scratch() / "v" / deep},
    };

    const std::vector<std::u16string> spec = {u"--target", u"pkg \u00fc\\cli.js", u"--interpreter",
                                              u"node", u"--node"};
    const std::vector<std::u16string> explain = {u"--image", u"C:\\p\\node_modules\\.bin\\t.exe",
                                                 u"--command-line", u"t \u00e4"};
    fs::path reference = scratch() / "reference.pelx";
    std::vector<std::u16string> write_reference = {u"write", reference.u16string()};
    write_reference.insert(write_reference.end(), spec.begin(), spec.end());
    ASSERT_EQ(host_pelx(write_reference, scratch()).status, 0u);
    Ran host_show = host_pelx({u"show", reference.u16string()}, scratch());
    std::vector<std::u16string> explain_reference = {u"explain", reference.u16string()};
    explain_reference.insert(explain_reference.end(), explain.begin(), explain.end());
    Ran host_explain = host_pelx(explain_reference, scratch());
    ASSERT_EQ(host_explain.status, 0u) << host_explain.err;

    std::vector<std::vector<std::u16string>> lines;
    for (const Row& row : rows) {
        fs::create_directories(row.linux_path.parent_path());
        std::vector<std::u16string> write = {u"write", row.windows_path};
        write.insert(write.end(), spec.begin(), spec.end());
        std::vector<std::u16string> explain_line = {u"explain", row.windows_path};
        explain_line.insert(explain_line.end(), explain.begin(), explain.end());
        lines.push_back(write);
        lines.push_back({u"show", row.windows_path});
        lines.push_back(explain_line);
    }
    std::vector<Ran> windows = windows_pelx(lines, scratch());
    ASSERT_EQ(windows.size(), lines.size());
    for (size_t index = 0; index < std::size(rows); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.name);
        const Ran& write = windows[index * 3];
        EXPECT_EQ(write.err, "");
        EXPECT_EQ(write.out, "wrote " + utf8_of(row.windows_path) + ", " +
                                 std::to_string(fs::file_size(reference)) + " bytes\n");
        EXPECT_EQ(write.status, 0u);
        ASSERT_TRUE(fs::exists(row.linux_path)) << row.linux_path;
        EXPECT_EQ(file_bytes(row.linux_path), file_bytes(reference));
        // Nothing but the file itself is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(row.linux_path.parent_path()),
                                fs::directory_iterator()),
                  1);
        const Ran& show = windows[index * 3 + 1];
        EXPECT_EQ(show.out, host_show.out);
        EXPECT_EQ(show.status, 0u);
        const Ran& explained = windows[index * 3 + 2];
        EXPECT_EQ(explained.out, host_explain.out);
        EXPECT_EQ(explained.status, 0u);
    }
}

// The C run-time hands pelx.exe its arguments as UTF-16; one that holds a
// surrogate without its pair has no UTF-8 form, and is refused by position.
TEST_F(PelxExeTest, RefusesAnArgumentWithALoneSurrogate) {
    std::vector<Ran> windows = windows_pelx(
        {{u"write", u"x.pelx", u"--target", std::u16string(u"a") + char16_t(0xD800) + u".js"}},
        scratch());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].err, "pelx: argument 4 is not valid UTF-16 (it holds a lone surrogate)\n");
    EXPECT_EQ(windows[0].out, "");
    EXPECT_EQ(windows[0].status, 2u);
    EXPECT_FALSE(fs::exists(scratch() / "x.pelx"));
}
}  // namespace
}  // namespace e2e
