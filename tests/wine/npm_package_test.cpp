// The npm package pel-shim as a Windows project gets it: installed by npm
// from its tarball, offline, then its launcher run by the real Node.js for
// Windows, `node node_modules/pel-shim/bin/pelx.js link`, which runs
// pelx.exe; and the shims it wrote, which run their commands, the launcher's
// own among them; the newest Node.js line that starts under this Wine runs
// it. Node writes its output to files: under Wine its standard
// output cannot be a Linux pipe.

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "e2e_fixture.h"
#include "node_lines.h"

namespace e2e {
namespace {

using wine::BatchRun;

class NpmPackage : public WineTest {
protected:
    fs::path project() const { return scratch() / "project"; }
    fs::path bin() const { return project() / "node_modules" / ".bin"; }

    // npm install --offline of the packed package into a fresh project, with
    // a cache and configuration of the test's own.
    void install_package() {
        write_file(project() / "package.json",
                   "{\"name\": \"fresh\", \"version\": \"1.0.0\", \"private\": true}\n");
        write_file(scratch() / "npmrc", "");
        RunOptions npm;
        npm.working_directory = project();
        npm.environment = {{"npm_config_cache", (scratch() / "npm-cache").string()},
                           {"npm_config_userconfig", (scratch() / "npmrc").string()},
                           {"npm_config_audit", "false"},
                           {"npm_config_fund", "false"},
                           {"npm_config_update_notifier", "false"}};
        npm.time_limit = std::chrono::seconds(120);
        wine::ProcessResult installed = wine::run_program(
            {PEL_NPM, "install", "--offline", "--save-dev", PEL_NPM_TARBALL}, npm);
        ASSERT_TRUE(WIFEXITED(installed.wait_status) && WEXITSTATUS(installed.wait_status) == 0)
            << "npm install failed: " << installed.standard_error;
    }

    // Each command line in the project's directory, with node on the PATH.
    std::vector<BatchRun> run_all(const std::vector<std::u16string>& command_lines) {
        wine::BatchOptions batch;
        batch.run.working_directory = project();
        batch.run.environment.emplace(
            "WINEPATH",
            narrow(dos_path_of(fs::path(newest_line_that_starts().image).parent_path())));
        batch.per_run_limit = std::chrono::seconds(60);
        std::vector<BatchRun> runs = wine::run_batch_through_driver(
            command_lines, scratch(), "npm" + std::to_string(++batches_), batch);
        for (const BatchRun& run : runs) {
            EXPECT_FALSE(run.timed_out);
            EXPECT_TRUE(run.exit_code.has_value()) << "stderr: " << run.standard_error;
        }
        return runs;
    }
    std::u16string shim_line(const std::string& command) const {
        return u"\"" + dos_path_of(bin() / (command + ".exe")) + u"\"";
    }

private:
    int batches_ = 0;
};

TEST_F(NpmPackage, LauncherLinksTheTreeAndItsShimsRunTheirCommands) {
    install_package();
    write_file(
        project() / "node_modules" / "greeter" / "package.json",
        "{\"name\": \"greeter\", \"version\": \"1.0.0\", \"bin\": {\"greet\": \"greet.js\"}}\n");
    write_file(project() / "node_modules" / "greeter" / "greet.js",
               "#!/usr/bin/env node\n"
               "process.stdout.write(JSON.stringify(process.argv.slice(2)));\n"
               "process.exitCode = 7;\n");

    std::vector<BatchRun> linking = run_all({
        u"node node_modules/pel-shim/bin/pelx.js link --dry-run --json",
        u"node node_modules/pel-shim/bin/pelx.js link --json",
        u"node node_modules/pel-shim/bin/pelx.js link --nosuch",
    });
    for (bool dry_run : {true, false}) {
        const BatchRun& run = linking[dry_run ? 0 : 1];
        SCOPED_TRACE(dry_run ? "dry run" : "link");
        nlohmann::json document =
            nlohmann::json::parse(run.standard_output, nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(document.is_discarded()) << run.standard_output << run.standard_error;
        EXPECT_EQ(document["dry_run"], dry_run);
        EXPECT_EQ(document["counts"]["linked"], 2);
        EXPECT_EQ(run.standard_error, "");
        EXPECT_EQ(run.exit_code, 0u);
    }
    // pelx.exe's own exit status comes back through the launcher.
    EXPECT_NE(linking[2].standard_error.find("pelx link: "), std::string::npos)
        << linking[2].standard_error;
    EXPECT_EQ(linking[2].exit_code, 2u);
    ASSERT_TRUE(fs::exists(bin() / "greet.exe") && fs::exists(bin() / "pelx.exe"));

    // The command through its shim; the launcher through its own shim, which
    // runs node, which runs pelx.exe.
    std::vector<BatchRun> through_shims = run_all({
        shim_line("greet") + u" \"a b\" c",
        shim_line("pelx") + u" --version",
        shim_line("pelx") + u" lnk",
    });
    EXPECT_EQ(through_shims[0].standard_output, "[\"a b\",\"c\"]");
    EXPECT_EQ(through_shims[0].standard_error, "");
    EXPECT_EQ(through_shims[0].exit_code, 7u);
    EXPECT_EQ(through_shims[1].standard_output.rfind("pelx " PEL_PROJECT_VERSION "\n", 0), 0u)
        << through_shims[1].standard_output << through_shims[1].standard_error;
    EXPECT_EQ(through_shims[1].exit_code, 0u);
    EXPECT_EQ(through_shims[2].standard_error.rfind("pelx: unknown command 'lnk'", 0), 0u)
        << through_shims[2].standard_error;
    EXPECT_EQ(through_shims[2].exit_code, 2u);
}

}  // namespace
}  // namespace e2e
