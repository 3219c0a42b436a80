// pelx link on the host, every call of its file layer that changes the file
// system failed and ended in turn (tests/sweep/fault_sweep.h): the pelx of the
// test build that carries the fault seam, run as a user runs it.

#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "pelx_fixture.h"

namespace fs = std::filesystem;

namespace {

// Every scenario of the sweep, each write of pelx link failed with ENOSPC,
// EIO and EACCES in turn and, separately, ended with SIGKILL.
TEST(PelxFaultSweep, EveryWriteFailedOrEndedLeavesNoTornShimAndTheNextRunRepairsIt) {
    TempDir directory;
    const std::string image = "MZ the image of the fault sweep, which pelx link places";
    const fs::path shim = directory.path / "shim.exe";
    put_file(shim.string(), image);
    sweep::Layer layer;
    layer.name = "pelx on the host";
    layer.image = image;
    layer.errors = {ENOSPC, EIO, EACCES};
    layer.run = [&](const sweep::Scenario& scenario, const fs::path& root,
                    const std::vector<sweep::Package>&, const std::string& fault) {
        std::vector<std::string> words = {PELX_SEAM_BINARY, "link"};
        if (scenario.global) {
            words.insert(words.end(), {"--global", sweep::folder_of_shims(scenario, root)});
        } else {
            words.push_back(sweep::node_modules_of(scenario, root));
        }
        words.insert(words.end(), {"--shim", shim.string()});
        if (scenario.copy) words.push_back("--copy");
        if (scenario.prune) words.push_back("--prune");
        if (scenario.replace_foreign) words.push_back("--replace-foreign");
        return sweep::run_on_the_host(words, fault, directory.path / "output");
    };
    // Exit status 2, and a line that names the command and the file.
    layer.failure_told = [](const sweep::Ran& ran, const fs::path& folder) {
        return ran.status == 2 &&
               sweep::told_in_a_line(ran.output, "pelx link: ", folder.string(), "command '");
    };
    for (const sweep::Scenario& scenario : sweep::scenarios(false)) {
        sweep::sweep_scenario(layer, scenario, directory.path / "work");
    }
}

}  // namespace
