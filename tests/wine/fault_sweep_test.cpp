// pelx.exe link and pel_shim_link_packages through the DLL under Wine, every
// call of pelx.exe's file layer that changes the file system failed and ended
// in turn (tests/sweep/fault_sweep.h): the seamed pelx.exe of the build of
// pelx.exe, and the library's caller of the sweep beside the seamed DLL,
// each started as a program of its own for every run. Beside the scenarios of
// the host, a pruning re-link while a shim of the .bin runs, so that every
// image there can be renamed and not removed.

#include "fault_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// The errors a failed call gets in turn: a full disk, a device's failure, a
// file held by another program. (Access denied is what Wine gives where the
// system protects a hard link, which a copy then takes the place of.)
constexpr uint32_t error_disk_full = 112, error_write_fault = 29, error_sharing_violation = 32;

class FaultSweepTest : public WineTest {
protected:
    // One run of the Windows program `image` with `arguments` and the fault.
    // Both programs tell something on every run; one that Wine ended before
    // it told anything, with exit code 1, as it now and then ends a program
    // under load while it sets it up (wine_session.cpp), is made once more.
    static sweep::Ran run_windows(const fs::path& image, const std::vector<std::string>& arguments,
                                  const std::string& fault) {
        RunOptions options;
        if (!fault.empty()) options.environment["PEL_FAULT_SEAM"] = fault;
        wine::ProcessResult result;
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = wine::run_windows_program(image, arguments, options);
            bool ended_without_a_word = !result.timed_out && WIFEXITED(result.wait_status) &&
                                        WEXITSTATUS(result.wait_status) == 1 &&
                                        result.standard_output.empty() &&
                                        result.standard_error.empty();
            if (!ended_without_a_word) break;
        }
        EXPECT_FALSE(result.timed_out);
        return {WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1,
                result.standard_output + result.standard_error};
    }

    static std::string dos(const fs::path& path) { return narrow(dos_path_of(path)); }

    // The shim runner.exe of a folder running the probe, which reads its
    // standard input until the sweep ends it, and waited for until Wine takes
    // its image for a running one.
    void start_running_shim(const sweep::Scenario& scenario, const fs::path& root) {
        fs::path node_modules = sweep::node_modules_of(scenario, root);
        fs::path folder = sweep::folder_of_shims(scenario, root);
        fs::copy_file(PEL_PROBE_IMAGE, node_modules / "runner" / "runner.exe",
                      fs::copy_options::overwrite_existing);
        input_ = scratch() / "runner-input";
        fs::remove(input_);
        ASSERT_EQ(mkfifo(input_.c_str(), 0600), 0);
        runner_ = std::thread([this, folder] {
            RunOptions options;
            options.environment["PROBE_STDIN"] = "1";
            options.standard_input_file = input_;
            options.time_limit = std::chrono::seconds(900);
            wine::run_windows_program(folder / "runner.exe", {}, options);
        });
        writer_ = open(input_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        // Running once a name of its file cannot be removed.
        fs::path name = scratch() / "runner-name.exe";
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (!fs::exists(name)) fs::create_hard_link(folder / "runner.exe", name);
            wine::run_program({PEL_WINE64, "cmd", "/c", "del", dos(name)}, {});
            if (fs::exists(name)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the shim runner.exe did not start";
    }

    void end_running_shim() {
        close(writer_);
        runner_.join();
    }

    void sweep_layer(sweep::Layer layer) {
        layer.errors = {error_disk_full, error_write_fault, error_sharing_violation};
        layer.image = file_bytes(PEL_SHIM_IMAGE);
        layer.start_running_shim = [this](const sweep::Scenario& scenario, const fs::path& root) {
            start_running_shim(scenario, root);
        };
        layer.end_running_shim = [this] { end_running_shim(); };
        for (const sweep::Scenario& scenario : sweep::scenarios(true)) {
            sweep::sweep_scenario(layer, scenario, scratch() / "work");
        }
    }

private:
    fs::path input_;
    std::thread runner_;
    int writer_ = -1;
};

TEST_F(FaultSweepTest, EveryWriteOfPelxExeFailedOrEndedLeavesNoTornShimAndIsRepaired) {
    sweep::Layer layer;
    layer.name = "pelx.exe under Wine " + std::to_string(wine::wine_version);
    layer.run = [](const sweep::Scenario& scenario, const fs::path& root,
                   const std::vector<sweep::Package>&, const std::string& fault) {
        std::vector<std::string> words = {"link"};
        if (scenario.global) {
            words.insert(words.end(), {"--global", dos(sweep::folder_of_shims(scenario, root))});
        } else {
            words.push_back(dos(sweep::node_modules_of(scenario, root)));
        }
        if (scenario.copy) words.push_back("--copy");
        if (scenario.prune) words.push_back("--prune");
        if (scenario.replace_foreign) words.push_back("--replace-foreign");
        return run_windows(PEL_PELX_SEAM_EXE, words, fault);
    };
    // Exit status 2, and a line that names the command and the file.
    layer.failure_told = [](const sweep::Ran& ran, const fs::path& folder) {
        return ran.status == 2 &&
               sweep::told_in_a_line(ran.output, "pelx link: ", dos(folder), "command '");
    };
    sweep_layer(layer);
}

TEST_F(FaultSweepTest, EveryWriteOfTheDllFailedOrEndedLeavesNoTornShimAndIsRepaired) {
    // The caller and the seamed DLL alone in a directory, as a program ships it.
    const fs::path app = scratch() / "app";
    fs::create_directories(app);
    fs::copy_file(PEL_LINK_CALLER_EXE, app / "link_caller.exe");
    fs::copy_file(PEL_SEAMED_DLL, app / fs::path(PEL_SEAMED_DLL).filename());
    sweep::Layer layer;
    layer.name =
        "pel_shim_link_packages through the DLL under Wine " + std::to_string(wine::wine_version);
    layer.run = [app](const sweep::Scenario& scenario, const fs::path& root,
                      const std::vector<sweep::Package>& packages, const std::string& fault) {
        // Beside the tree, which holds nothing that is not the layer's.
        fs::path maps = root.string() + ".maps";
        write_file(maps, sweep::bin_maps_of(packages));
        std::vector<std::string> words = {dos(sweep::node_modules_of(scenario, root)), dos(maps)};
        if (scenario.global)
            words.push_back("global=" + dos(sweep::folder_of_shims(scenario, root)));
        if (scenario.copy) words.push_back("copy");
        if (scenario.prune) words.push_back("prune");
        if (scenario.replace_foreign) words.push_back("replace-foreign");
        return run_windows(app / "link_caller.exe", words, fault);
    };
    // PEL_SHIM_WRITE_FAILED, and a failed record that names the file.
    layer.failure_told = [](const sweep::Ran& ran, const fs::path& folder) {
        return ran.status == 2 &&
               ran.output.find("status PEL_SHIM_WRITE_FAILED") != std::string::npos &&
               sweep::told_in_a_line(ran.output, "failed ", dos(folder));
    };
    sweep_layer(layer);
}

}  // namespace
}  // namespace e2e
