// pel_shim_link_packages on the host, every call of its file layer that
// changes the file system failed and ended in turn (tests/sweep/fault_sweep.h):
// the library's caller of the sweep (link_caller.cpp), built with the seamed
// engine, handed each scenario's packages as a package manager hands them.

#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "pelx_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(LibraryFaultSweep, EveryWriteFailedOrEndedLeavesNoTornShimAndTheNextCallRepairsIt) {
    TempDir directory;
    const std::string image = "MZ the image of the fault sweep, which the library places";
    const fs::path image_file = directory.path / "image.exe";
    put_file(image_file.string(), image);
    sweep::Layer layer;
    layer.name = "pel_shim_link_packages on the host";
    layer.image = image;
    layer.errors = {ENOSPC, EIO, EACCES};
    layer.run = [&](const sweep::Scenario& scenario, const fs::path& root,
                    const std::vector<sweep::Package>& packages, const std::string& fault) {
        // Beside the tree, which holds nothing that is not the layer's.
        fs::path maps = root.string() + ".maps";
        put_file(maps.string(), sweep::bin_maps_of(packages));
        std::vector<std::string> words = {PEL_LINK_CALLER, sweep::node_modules_of(scenario, root),
                                          maps.string(), "image=" + image_file.string()};
        if (scenario.global)
            words.push_back("global=" + sweep::folder_of_shims(scenario, root).string());
        if (scenario.copy) words.push_back("copy");
        if (scenario.prune) words.push_back("prune");
        if (scenario.replace_foreign) words.push_back("replace-foreign");
        return sweep::run_on_the_host(words, fault, directory.path / "output");
    };
    // PEL_SHIM_WRITE_FAILED, and a failed record that names the file.
    layer.failure_told = [](const sweep::Ran& ran, const fs::path& folder) {
        return ran.status == 2 &&
               ran.output.find("status PEL_SHIM_WRITE_FAILED\n") != std::string::npos &&
               sweep::told_in_a_line(ran.output, "failed ", folder.string());
    };
    for (const sweep::Scenario& scenario : sweep::scenarios(false)) {
        sweep::sweep_scenario(layer, scenario, directory.path / "work");
    }
}

}  // namespace
