// The library's side of the link rows of `make bench`: places the commands
// of a tree from its bin maps with one call of pel_shim_link_packages, as a
// package manager that has just read every package.json would. The bin maps
// are read from the file that bench/link_bench.py writes beside the tree
// before the clock starts; only the call is timed. Built on the host against
// libpelshim.so and by mingw-w64 against the DLL, from this one source and
// through the C header alone.
//
//     link_packages BIN_MAPS NODE_MODULES [--dry-run]
//
// BIN_MAPS holds a line for each command, PACKAGE, COMMAND and PATH split by
// tabs, the commands of a package on consecutive lines. Prints one JSON
// document: the seconds of the call, the records and their count by
// outcome's name; ends 1 on a status other than PEL_SHIM_OK. --dry-run
// (PEL_SHIM_LINK_DRY_RUN) writes nothing: what the call costs without its
// writes, which docs/performance.md measures by hand.

#include <pel_shim.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bin_maps.h"

namespace {

struct HeldPackage {
    std::string name;
    std::vector<std::string> names, paths;
    std::vector<pel_shim_bin> bins;
    pel_shim_package face{};
};

// The packages of the file at `path`; false where it holds no bin maps.
bool read_bin_maps(const char* path, std::vector<HeldPackage>* held) {
    std::vector<HeldPackage>& packages = *held;
    std::vector<BinMapLine> lines;
    if (!read_bin_map_lines(path, &lines)) return false;
    for (BinMapLine& line : lines) {
        if (packages.empty() || packages.back().name != line.package) {
            packages.push_back(HeldPackage{line.package, {}, {}, {}, {}});
        }
        packages.back().names.push_back(line.command);
        packages.back().paths.push_back(line.path);
    }
    // Every text is in place now; the faces point into them.
    for (HeldPackage& package : packages) {
        for (size_t at = 0; at < package.names.size(); ++at) {
            package.bins.push_back(
                pel_shim_bin{package.names[at].c_str(), package.paths[at].c_str()});
        }
        package.face = pel_shim_package{sizeof(pel_shim_package), package.name.c_str(),
                                        package.bins.data(), package.bins.size(), nullptr};
    }
    return true;
}

void count_record(void* context, const pel_shim_record* record) {
    ++(*static_cast<std::map<std::string, size_t>*>(context))[record->outcome_name];
}

}  // namespace

int main(int argc, char** argv) {
    bool dry_run = argc == 4 && std::string(argv[3]) == "--dry-run";
    if (argc != 3 && !dry_run) {
        std::fprintf(stderr, "usage: link_packages BIN_MAPS NODE_MODULES [--dry-run]\n");
        return 2;
    }
    std::vector<HeldPackage> packages;
    if (!read_bin_maps(argv[1], &packages)) {
        std::fprintf(stderr, "link_packages: %s holds no bin maps, or a line that is none\n",
                     argv[1]);
        return 1;
    }
    std::vector<const pel_shim_package*> faces;
    for (const HeldPackage& package : packages) faces.push_back(&package.face);
    pel_shim_link_options options{
        sizeof(pel_shim_link_options), 0, PEL_SHIM_MACHINE_X64, nullptr, 0, nullptr};
    if (dry_run) options.flags = PEL_SHIM_LINK_DRY_RUN;
    std::map<std::string, size_t> outcomes;
    char* message = nullptr;

    auto started = std::chrono::steady_clock::now();
    pel_shim_status status = pel_shim_link_packages(argv[2], faces.data(), faces.size(), &options,
                                                    count_record, &outcomes, &message);
    std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;

    if (status != PEL_SHIM_OK) {
        std::fprintf(stderr, "link_packages: %s: %s\n", pel_shim_status_name(status),
                     message != nullptr ? message : "(no message)");
        pel_shim_free(message);
        return 1;
    }
    pel_shim_free(message);
    size_t records = 0;
    std::string counts;
    for (const auto& [name, count] : outcomes) {
        // Outcome names are the library's own lowercase words: no escapes.
        counts += (counts.empty() ? "\"" : ", \"") + name + "\": " + std::to_string(count);
        records += count;
    }
    std::printf("{\"seconds\": %.6f, \"packages\": %s, \"records\": %s, \"outcomes\": {%s}}\n",
                taken.count(), std::to_string(packages.size()).c_str(),
                std::to_string(records).c_str(), counts.c_str());
    return 0;
}
