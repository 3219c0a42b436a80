// Real npm packages of today (tests/packages/packages.txt), laid out in
// node_modules as npm lays them out, linked by pelx.exe link and run through
// their shims with the newest pinned Node.js that starts under this Wine; and
// npm itself, run by that Node.js, installing them offline from their
// tarballs, with pelx link as the project's postinstall. The tarballs lie in
// the user's cache, where `make deps` put them: nothing is downloaded here.

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "e2e_fixture.h"
#include "node_lines.h"

namespace e2e {
namespace {

using wine::BatchRun;

// npm installs in about 20 s under Wine on a quiet machine; the limit only
// catches a hang.
constexpr std::chrono::seconds package_run_limit{300};

struct PackagePin {
    std::string name;
    std::string version;
};

std::vector<PackagePin> package_pins() {
    std::ifstream pins(PEL_PACKAGE_PINS);
    std::vector<PackagePin> packages;
    for (std::string line; std::getline(pins, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        PackagePin pin;
        words >> pin.name >> pin.version;
        packages.push_back(pin);
    }
    if (packages.empty()) throw std::runtime_error("no packages pinned in " PEL_PACKAGE_PINS);
    return packages;
}

PackagePin pin_of(const std::string& name) {
    for (const PackagePin& pin : package_pins()) {
        if (pin.name == name) return pin;
    }
    throw std::runtime_error(name + " is not pinned in " PEL_PACKAGE_PINS);
}

// The tarball's name as npm pack gives it: @scope/name as scope-name.
fs::path tarball_of(const PackagePin& pin) {
    std::string file = pin.name[0] == '@' ? pin.name.substr(1) : pin.name;
    for (char& c : file) c = c == '/' ? '-' : c;
    return fs::path(PEL_PACKAGES_DIR) / (file + "-" + pin.version + ".tgz");
}

bool is_esbuild(const PackagePin& pin) {
    return pin.name == "esbuild" || pin.name == "@esbuild/win32-x64";
}

// The packages of the fixture project: every pin but npm, which installs them.
std::vector<PackagePin> project_packages() {
    std::vector<PackagePin> packages;
    for (const PackagePin& pin : package_pins()) {
        if (pin.name != "npm") packages.push_back(pin);
    }
    return packages;
}

// esbuild's native esbuild.exe does not start under Wine 8, for any caller:
// it imports bcryptprimitives.dll, which Wine 8 lacks, and ends at once with
// its Go runtime's "fatal error: bcryptprimitives.dll not found".
constexpr bool esbuild_runs_under_this_wine = wine::wine_version >= 10;
constexpr const char* esbuild_failure_under_wine_8 = "fatal error: bcryptprimitives.dll not found";

void extract(const fs::path& tarball, const fs::path& directory) {
    fs::create_directories(directory);
    RunOptions quiet;
    // Every npm tarball holds its files below package/.
    wine::ProcessResult tar = wine::run_program({"/usr/bin/tar", "-xzf", tarball.string(), "-C",
                                                 directory.string(), "--strip-components=1"},
                                                quiet);
    if (!WIFEXITED(tar.wait_status) || WEXITSTATUS(tar.wait_status) != 0) {
        throw std::runtime_error("cannot extract " + tarball.string() + ": " + tar.standard_error);
    }
}

std::u16string quoted(const fs::path& path) { return u"\"" + dos_path_of(path) + u"\""; }

class TodaysPackages : public WineTest {
protected:
    fs::path project() const { return scratch() / "project"; }
    fs::path bin() const { return project() / "node_modules" / ".bin"; }
    static std::u16string node_directory() {
        return dos_path_of(fs::path(newest_line_that_starts().image).parent_path());
    }

    // node_modules as npm lays it out, each package in node_modules/NAME,
    // then linked by pelx.exe link.
    void lay_out_and_link() {
        for (const PackagePin& pin : project_packages()) {
            extract(tarball_of(pin), project() / "node_modules" / pin.name);
        }
        BatchRun link =
            run_in_project({quoted(PEL_PELX_EXE) + u" link " + quoted(project() / "node_modules")},
                           {})
                .at(0);
        ASSERT_EQ(link.exit_code, 0u) << link.standard_output << link.standard_error;
        for (const char* command : {"tsc", "prettier", "semver", "esbuild"}) {
            ASSERT_TRUE(fs::exists(bin() / (std::string(command) + ".exe"))) << command;
        }
    }
    std::u16string shim(const std::string& command) const {
        return quoted(bin() / (command + ".exe"));
    }
    // Runs the command lines one after the other in the project directory,
    // their output in files, with node on the PATH. Standard input is a
    // file too, /dev/null when none is given: a pipe gives "Error: open
    // EBADF" to a script that touches process.stdin.
    std::vector<BatchRun> run_in_project(const std::vector<std::u16string>& command_lines,
                                         const fs::path& standard_input) {
        wine::BatchOptions batch;
        batch.run.environment["WINEPATH"] = narrow(node_directory());
        batch.run.working_directory = project();
        batch.run.standard_input_file = standard_input.empty() ? "/dev/null" : standard_input;
        batch.per_run_limit = package_run_limit;
        std::vector<BatchRun> runs = wine::run_batch_through_driver(
            command_lines, scratch(), "batch" + std::to_string(++batches_), batch);
        for (const BatchRun& run : runs) {
            EXPECT_FALSE(run.timed_out);
            EXPECT_TRUE(run.exit_code.has_value()) << "stderr: " << run.standard_error;
        }
        return runs;
    }

private:
    int batches_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(TodaysPackages, TscReportsATypeErrorAndCompilesCleanCode) {
    lay_out_and_link();
    write_file(project() / "wrong.ts", "const count: number = \"three\";\n");
    write_file(project() / "right.ts",
               "export const sum = (a: number, b: number): number => a + b;\n");

    std::vector<BatchRun> runs = run_in_project(
        {shim("tsc") + u" --noEmit wrong.ts", shim("tsc") + u" --target es2022 right.ts"}, {});

    EXPECT_EQ(runs[0].exit_code, 2u);
    EXPECT_TRUE(contains(runs[0].standard_output,
                         "wrong.ts(1,7): error TS2322: Type 'string' is not assignable to type "
                         "'number'."))
        << runs[0].standard_output;
    EXPECT_EQ(runs[1].exit_code, 0u) << runs[1].standard_output;
    EXPECT_EQ(runs[1].standard_output, "");
    ASSERT_TRUE(fs::exists(project() / "right.js"));
    std::ifstream compiled(project() / "right.js");
    std::string javascript((std::istreambuf_iterator<char>(compiled)), {});
    EXPECT_TRUE(contains(javascript, "const sum = (a, b) => a + b;")) << javascript;
}

TEST_F(TodaysPackages, PrettierChecksAFileAndFormatsStandardInput) {
    lay_out_and_link();
    const std::string unformatted = "const  point={x:1,y:[2,3]}\n";
    write_file(project() / "unformatted.ts", unformatted);
    write_file(project() / "formatted.ts", "const point = { x: 1, y: [2, 3] };\n");
    fs::path input = scratch() / "input.ts";
    write_file(input, unformatted);

    std::vector<BatchRun> checks =
        run_in_project({shim("prettier") + u" --no-color --check unformatted.ts",
                        shim("prettier") + u" --no-color --check formatted.ts"},
                       {});
    BatchRun formatting =
        run_in_project({shim("prettier") + u" --stdin-filepath input.ts"}, input).at(0);

    EXPECT_EQ(checks[0].exit_code, 1u);
    EXPECT_TRUE(contains(checks[0].standard_error, "[warn] unformatted.ts"))
        << checks[0].standard_error;
    EXPECT_EQ(checks[1].exit_code, 0u) << checks[1].standard_error;
    EXPECT_EQ(formatting.standard_output, "const point = { x: 1, y: [2, 3] };\n");
    EXPECT_EQ(formatting.standard_error, "");
    EXPECT_EQ(formatting.exit_code, 0u);
}

TEST_F(TodaysPackages, SemverTakesARangeWithComparisonsAndSpaces) {
    lay_out_and_link();
    struct Row {
        const char* name;
        std::u16string tail;
        std::string output;
        uint32_t exit_code;
    } rows[] = {
        {"versions inside the range are printed",
         u" -r \">=1.2.3 <2.0.0 || > 2.5.0\" 1.2.2 1.5.0 2.0.0 2.5.0 3.0.0", "1.5.0\n3.0.0\n", 0},
        {"none inside it: exit 1", u" -r \"< 1.0.0\" 1.5.0 2.0.0", "", 1},
        {"a hyphen range with spaces", u" -r \"1.0.0 - 1.4.0\" 0.9.0 1.4.0", "1.4.0\n", 0},
    };
    std::vector<std::u16string> lines;
    for (const Row& row : rows) lines.push_back(shim("semver") + row.tail);
    std::vector<BatchRun> runs = run_in_project(lines, {});
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(runs[i].standard_output, rows[i].output);
        EXPECT_EQ(runs[i].standard_error, "");
        EXPECT_EQ(runs[i].exit_code, rows[i].exit_code);
    }
}

TEST_F(TodaysPackages, EsbuildTransformsStandardInputAndBundlesAFile) {
    lay_out_and_link();
    write_file(project() / "entry.ts",
               "import { twice } from './twice';\nconsole.log(twice(21));\n");
    write_file(project() / "twice.ts", "export const twice = (n: number): number => n * 2;\n");
    fs::path input = scratch() / "input.ts";
    write_file(input, "const answer: number = 42;\nconsole.log(answer);\n");

    BatchRun transform = run_in_project({shim("esbuild") + u" --loader=ts"}, input).at(0);
    BatchRun bundle = run_in_project({shim("esbuild") + u" entry.ts --bundle"}, {}).at(0);

    if (!esbuild_runs_under_this_wine) {
        for (const BatchRun* run : {&transform, &bundle}) {
            EXPECT_TRUE(contains(run->standard_error, esbuild_failure_under_wine_8))
                << run->standard_error;
            EXPECT_NE(run->exit_code, 0u);
        }
        return;
    }
    EXPECT_EQ(transform.standard_output, "const answer = 42;\nconsole.log(answer);\n");
    EXPECT_EQ(transform.exit_code, 0u) << transform.standard_error;
    EXPECT_TRUE(contains(bundle.standard_output, "var twice = (n) => n * 2;"))
        << bundle.standard_output;
    EXPECT_TRUE(contains(bundle.standard_output, "console.log(twice(21));"));
    EXPECT_EQ(bundle.exit_code, 0u) << bundle.standard_error;
}

// npm, run by node.exe by its full path, as a Windows user's npm runs.
class NpmOnWindows : public TodaysPackages {
protected:
    void SetUp() override {
        TodaysPackages::SetUp();
        extract(tarball_of(pin_of("npm")), scratch() / "npm");
        fs::path tools = scratch() / "tools";
        fs::create_directories(tools);
        fs::copy_file(PEL_PELX_EXE, tools / "pelx.exe");
        // node.exe also under the runtime's other name: the shim falls back
        // to it when node is not on the PATH, a batch-file shim does not.
        fs::path pel_only = scratch() / "pel-only";
        fs::create_directories(pel_only);
        fs::copy_file(newest_line_that_starts().image, pel_only / "pel.exe");
    }
    std::u16string npm(const std::u16string& tail) const {
        return quoted(newest_line_that_starts().image) + u" " +
               quoted(scratch() / "npm" / "bin" / "npm-cli.js") + tail;
    }
    // The project's package.json: the packages from their tarballs, pelx
    // link as its postinstall, and scripts that name commands by bare name.
    void write_project(const std::vector<PackagePin>& packages) const {
        std::string dependencies;
        for (const PackagePin& pin : packages) {
            std::u16string tarball = dos_path_of(tarball_of(pin));
            for (char16_t& unit : tarball) unit = unit == u'\\' ? u'/' : unit;
            dependencies += std::string(dependencies.empty() ? "" : ",\n") + "    \"" + pin.name +
                            "\": \"file:" + narrow(tarball) + "\"";
        }
        write_file(project() / "package.json",
                   "{\n  \"name\": \"fixture\",\n  \"version\": \"1.0.0\",\n  \"private\": true,\n"
                   "  \"dependencies\": {\n" +
                       dependencies +
                       "\n  },\n  \"scripts\": {\n"
                       "    \"postinstall\": \"pelx link\",\n"
                       "    \"check\": \"tsc --version && prettier --no-color --check right.ts\",\n"
                       "    \"through-batch-file\": \"tsc.cmd --version\"\n  }\n}\n");
    }
    // What npm and the scripts it runs find on the PATH: npm's own node.exe
    // only where `with_node` says, pelx.exe and node.exe as pel.exe always.
    RunOptions path_with(bool with_node) const {
        RunOptions options;
        std::u16string path =
            dos_path_of(scratch() / "tools") + u";" + dos_path_of(scratch() / "pel-only");
        if (with_node) path = node_directory() + u";" + path;
        options.environment["WINEPATH"] = narrow(path);
        options.working_directory = project();
        options.standard_input_file = "/dev/null";
        return options;
    }
    std::vector<BatchRun> run_with(const std::vector<std::u16string>& command_lines,
                                   const RunOptions& options) {
        wine::BatchOptions batch;
        batch.run = options;
        batch.per_run_limit = package_run_limit;
        std::vector<BatchRun> runs = wine::run_batch_through_driver(
            command_lines, scratch(), "npm" + std::to_string(++npm_runs_), batch);
        for (const BatchRun& run : runs)
            EXPECT_TRUE(run.exit_code.has_value()) << run.standard_error;
        return runs;
    }
    std::u16string offline_install() const {
        return npm(u" install --offline --no-audit --no-fund --cache " +
                   quoted(scratch() / "npm-cache"));
    }

private:
    int npm_runs_ = 0;
};

TEST_F(NpmOnWindows, InstallsOfflineLinksInPostinstallAndScriptsGetOurShims) {
    fs::create_directories(project());
    write_file(project() / "right.ts",
               "export const sum = (a: number, b: number): number => a + b;\n");
    std::vector<PackagePin> packages = project_packages();
    if (!esbuild_runs_under_this_wine) {
        // esbuild's own postinstall runs esbuild.exe --version, which fails
        // here, and npm with it: the project is installed without esbuild.
        write_project(packages);
        BatchRun failed = run_with({offline_install()}, path_with(true)).at(0);
        EXPECT_EQ(failed.exit_code, 1u);
        EXPECT_TRUE(contains(failed.standard_error, esbuild_failure_under_wine_8))
            << failed.standard_error;
        std::erase_if(packages, is_esbuild);
        fs::remove_all(project() / "node_modules");
    }
    write_project(packages);

    // The dependencies' own install scripts call node by name.
    BatchRun install = run_with({offline_install()}, path_with(true)).at(0);
    ASSERT_EQ(install.exit_code, 0u) << install.standard_output << install.standard_error;
    for (const char* command : {"tsc", "prettier", "semver"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(contains(install.standard_output, std::string("linked ") + command + " "))
            << install.standard_output;
        // npm's own shims beside ours, save the .ps1 that PowerShell would
        // run before the .exe: npm wrote it, and pelx link removed it.
        for (const char* extension : {".exe", ".pelx", ".cmd", ""}) {
            EXPECT_TRUE(fs::exists(bin() / (std::string(command) + extension))) << extension;
        }
        EXPECT_FALSE(fs::exists(bin() / (std::string(command) + ".ps1")));
        EXPECT_TRUE(contains(
            install.standard_output,
            std::string("removed ") + command + ".ps1: PowerShell runs " + command + ".exe"))
            << install.standard_output;
    }

    // Without node on the PATH a command reached through npm's batch file
    // cannot start, and one reached through our shim can, by pel.exe: so a
    // script whose commands give their output ran our .exe, found before
    // the .cmd by PATHEXT.
    fs::path spawner = scratch() / "spawner.js";
    write_file(spawner,
               "const r = require('child_process').spawnSync('tsc', ['--version'], "
               "{ encoding: 'utf8' });\n"
               "process.stdout.write(JSON.stringify({ status: r.status, stdout: r.stdout, "
               "error: r.error ? r.error.code : null }));\n");
    std::vector<BatchRun> scripts =
        run_with({npm(u" run check"), npm(u" run through-batch-file")}, path_with(false));
    RunOptions bin_on_path = path_with(false);
    bin_on_path.environment["WINEPATH"] =
        narrow(dos_path_of(bin())) + ";" + bin_on_path.environment["WINEPATH"];
    BatchRun spawned =
        run_with({quoted(scratch() / "pel-only" / "pel.exe") + u" " + quoted(spawner)}, bin_on_path)
            .at(0);

    const std::string tsc_version = "Version " + pin_of("typescript").version;
    EXPECT_EQ(scripts[0].exit_code, 0u) << scripts[0].standard_output << scripts[0].standard_error;
    EXPECT_TRUE(contains(scripts[0].standard_output, tsc_version)) << scripts[0].standard_output;
    EXPECT_TRUE(contains(scripts[0].standard_output, "All matched files use Prettier code style!"))
        << scripts[0].standard_output;
    const BatchRun& batch_file = scripts[1];
    EXPECT_FALSE(contains(batch_file.standard_output, tsc_version)) << batch_file.standard_output;
    if (wine::wine_version >= 10) {
        EXPECT_NE(batch_file.exit_code, 0u);
        EXPECT_TRUE(contains(batch_file.standard_output + batch_file.standard_error,
                             "Can't recognize '\"node\""))
            << batch_file.standard_output << batch_file.standard_error;
    } else {
        // Wine 8's cmd.exe runs npm's batch-file shims to no effect, node on
        // the PATH or not: nothing is written and the code is 0.
        EXPECT_EQ(batch_file.exit_code, 0u);
        EXPECT_EQ(batch_file.standard_error, "");
    }
    // tsc ends its lines as the system does: CR LF on Windows.
    EXPECT_EQ(spawned.standard_output,
              "{\"status\":0,\"stdout\":\"" + tsc_version + "\\r\\n\",\"error\":null}");
    EXPECT_EQ(spawned.exit_code, 0u);
}

// The README's hook, `pelx link --prune` as the project's `dependencies`
// script, which npm runs after every change of node_modules, with .bin first
// on the PATH: once linked, npm starts pelx through its own shim, .bin\pelx.exe
// (here a package whose command is pelx.exe itself). While that shim runs,
// every NAME.exe of .bin is a name of its running image, which Windows does
// not let go: an uninstall prunes the package's shim by putting its image
// aside. Install, uninstall and install again each end 0, and .bin holds
// what each step leaves.
TEST_F(NpmOnWindows, TheHookInstallsUninstallsAndInstallsAgainThroughItsOwnShim) {
    fs::path pelx_package = scratch() / "pelx-tool" / "package";
    write_file(pelx_package / "package.json",
               R"({"name": "pelx-tool", "version": "1.0.0", "bin": {"pelx": "pelx.exe"}})");
    fs::copy_file(PEL_PELX_EXE, pelx_package / "pelx.exe");
    fs::path pelx_tarball = scratch() / "pelx-tool-1.0.0.tgz";
    wine::ProcessResult packed =
        wine::run_program({"/usr/bin/tar", "-czf", pelx_tarball.string(), "-C",
                           pelx_package.parent_path().string(), "package"},
                          {});
    ASSERT_EQ(packed.wait_status, 0) << packed.standard_error;
    auto file_dependency = [](const fs::path& tarball) {
        std::u16string path = dos_path_of(tarball);
        for (char16_t& unit : path) unit = unit == u'\\' ? u'/' : unit;
        return "\"file:" + narrow(path) + "\"";
    };
    const fs::path semver = tarball_of(pin_of("semver"));
    write_file(project() / "package.json",
               "{\"name\": \"fixture\", \"version\": \"1.0.0\", \"private\": true,\n"
               " \"dependencies\": {\"pelx-tool\": " +
                   file_dependency(pelx_tarball) + ", \"semver\": " + file_dependency(semver) +
                   "},\n \"scripts\": {\"dependencies\": \"pelx link --prune\"}}\n");
    // Only node on the PATH: pelx is found in .bin.
    RunOptions options = path_with(true);
    options.environment["WINEPATH"] = narrow(node_directory());
    // npm shows a script's output only in the foreground.
    const std::u16string offline =
        u" --offline --no-audit --no-fund --foreground-scripts --cache " +
        quoted(scratch() / "npm-cache");

    std::vector<std::string> npm_files = {"pelx", "pelx.cmd", "semver", "semver.cmd"};
    std::vector<std::string> shims = {"pelx.exe", "pelx.pelx", "semver.exe", "semver.pelx"};
    auto expect_bin = [&](std::vector<std::string> names, size_t put_aside) {
        std::vector<std::string> left;
        size_t aside = 0;
        for (const auto& entry : fs::directory_iterator(bin())) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".pelx-old-")) {
                ++aside;
            } else {
                left.push_back(name);
            }
        }
        std::sort(left.begin(), left.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(left, names);
        EXPECT_EQ(aside, put_aside);
    };

    BatchRun install = run_with({npm(u" install" + offline)}, options).at(0);
    EXPECT_EQ(install.exit_code, 0u) << install.standard_output << install.standard_error;
    EXPECT_TRUE(contains(install.standard_output, "linked semver (package semver): "))
        << install.standard_output << install.standard_error;
    EXPECT_TRUE(
        contains(install.standard_output, "linked pelx (package pelx-tool): pelx-tool\\pelx.exe\n"))
        << install.standard_output;
    std::vector<std::string> all = npm_files;
    all.insert(all.end(), shims.begin(), shims.end());
    expect_bin(all, 0);

    BatchRun uninstall = run_with({npm(u" uninstall" + offline + u" semver")}, options).at(0);
    EXPECT_EQ(uninstall.exit_code, 0u) << uninstall.standard_output << uninstall.standard_error;
    EXPECT_TRUE(contains(uninstall.standard_output, "pruned semver: no package gives it\n"))
        << uninstall.standard_output << uninstall.standard_error;
    // semver.exe, a name of the running pelx.exe shim's image, lies aside.
    expect_bin({"pelx", "pelx.cmd", "pelx.exe", "pelx.pelx"}, 1);

    BatchRun again = run_with({npm(u" install" + offline + u" " + quoted(semver))}, options).at(0);
    EXPECT_EQ(again.exit_code, 0u) << again.standard_output << again.standard_error;
    EXPECT_TRUE(contains(again.standard_output, "linked semver (package semver): "))
        << again.standard_output << again.standard_error;
    // The image put aside is still a name of the running shim's image.
    expect_bin(all, 1);
    RunOptions console = path_with(false);
    console.environment["WINEPATH"] = narrow(dos_path_of(bin()) + u";" + node_directory());
    BatchRun version = run_with({u"cmd /c semver 1.2.3"}, console).at(0);
    EXPECT_EQ(version.standard_output, "1.2.3\n") << version.standard_error;
}

// A global install, as npm for Windows makes it into a prefix of the user's
// (its default is %AppData%\npm, on the user's PATH): the package in
// PREFIX\node_modules, tsc, tsc.cmd and tsc.ps1 in PREFIX itself, no .bin.
// pelx link --global, run by npm so that it takes npm's own prefix, puts
// tsc.exe beside them; a console whose PATH is the prefix then runs it, and
// an uninstall and a pruning link leave nothing of the command.
TEST_F(NpmOnWindows, AGlobalInstallIsLinkedIntoThePrefixAndItsCommandRunsThroughTheExe) {
    fs::create_directories(project());
    const fs::path prefix = scratch() / "global" / "npm";
    fs::create_directories(prefix);
    RunOptions with_prefix = path_with(true);
    with_prefix.environment["npm_config_prefix"] = narrow(dos_path_of(prefix));
    const std::u16string cache =
        u" --offline --no-audit --no-fund --cache " + quoted(scratch() / "npm-cache");
    std::vector<BatchRun> installing =
        run_with({npm(u" install -g" + cache + u" " + quoted(tarball_of(pin_of("typescript")))),
                  npm(u" prefix -g"), npm(u" exec --offline -c \"pelx link --global\"")},
                 with_prefix);
    ASSERT_EQ(installing[0].exit_code, 0u)
        << installing[0].standard_output << installing[0].standard_error;
    EXPECT_EQ(installing[1].standard_output, narrow(dos_path_of(prefix)) + "\n");
    const BatchRun& link = installing[2];
    EXPECT_EQ(link.exit_code, 0u) << link.standard_output << link.standard_error;
    EXPECT_TRUE(
        contains(link.standard_output,
                 "linked tsc (package typescript): node npm\\node_modules\\typescript\\bin\\tsc\n"))
        << link.standard_output << link.standard_error;
    // npm's NAME and NAME.cmd stay beside ours; its NAME.ps1, which
    // PowerShell would run before NAME.exe, is gone.
    for (const char* command : {"tsc", "tsserver"}) {
        SCOPED_TRACE(command);
        for (const char* extension : {"", ".cmd", ".exe", ".pelx"}) {
            EXPECT_TRUE(fs::exists(prefix / (std::string(command) + extension))) << extension;
        }
        EXPECT_FALSE(fs::exists(prefix / (std::string(command) + ".ps1")));
        EXPECT_TRUE(contains(link.standard_output, std::string("removed ") + command +
                                                       ".ps1: PowerShell runs " + command + ".exe"))
            << link.standard_output;
    }
    EXPECT_FALSE(fs::exists(prefix / "node_modules" / ".bin"));

    // Without node on the PATH npm's tsc.cmd cannot start tsc, and tsc.exe
    // can, by pel.exe: the version printed is tsc.exe's doing, found by
    // cmd.exe before tsc.cmd in the PATHEXT order.
    RunOptions console = path_with(false);
    console.environment["WINEPATH"] =
        narrow(dos_path_of(prefix)) + ";" + console.environment["WINEPATH"];
    std::vector<BatchRun> console_runs =
        run_with({u"cmd /c tsc --version", u"cmd /c tsc.cmd --version"}, console);
    const BatchRun& version = console_runs[0];
    EXPECT_EQ(version.standard_output, "Version " + pin_of("typescript").version + "\r\n")
        << version.standard_error;
    EXPECT_EQ(version.exit_code, 0u);
    // npm's batch file, named in the same console, prints no version.
    EXPECT_FALSE(contains(console_runs[1].standard_output, "Version "))
        << console_runs[1].standard_output;

    std::vector<BatchRun> removing =
        run_with({npm(u" uninstall -g" + cache + u" typescript"),
                  quoted(scratch() / "tools" / "pelx.exe") + u" link --global " + quoted(prefix) +
                      u" --prune"},
                 with_prefix);
    EXPECT_EQ(removing[0].exit_code, 0u) << removing[0].standard_error;
    EXPECT_EQ(removing[1].exit_code, 0u) << removing[1].standard_error;
    EXPECT_TRUE(contains(removing[1].standard_output, "pruned tsc: no package gives it"))
        << removing[1].standard_output;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.rfind("tsc", 0) == 0 || name.rfind("tsserver", 0) == 0 ||
                     name == "typescript")
            << entry.path();
    }
}

}  // namespace
}  // namespace e2e
