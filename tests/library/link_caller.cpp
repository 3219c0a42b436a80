// The library's caller in the fault sweeps (tests/sweep/fault_sweep.h): places
// the commands of a tree from the bin maps it is handed with one call of
// pel_shim_link_packages, as a package manager would, and prints a line for
// each record and the status. Built on the host with the seamed engine, and
// by mingw-w64 against the seamed DLL, from this one source and through the
// C header alone.
//
//     link_caller NODE_MODULES BIN_MAPS [copy] [prune] [replace-foreign]
//                 [global=PREFIX] [image=FILE]
//
// BIN_MAPS holds a line for each command, PACKAGE, COMMAND and PATH split by
// tabs, the commands of a package on consecutive lines; the image is FILE's
// bytes, or without image= the x64 one the library carries. Ends 0 on PEL_SHIM_OK, 2 on
// PEL_SHIM_WRITE_FAILED (as pelx link ends), 1 on any other status.

#include <pel_shim.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HeldPackage {
    std::string name;
    std::vector<std::string> names, paths;
    std::vector<pel_shim_bin> bins;
};

void print_record(void*, const pel_shim_record* record) {
    std::printf("%s %s%s%s\n", record->outcome_name, record->command ? record->command : "-",
                record->reason ? ": " : "", record->reason ? record->reason : "");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: link_caller NODE_MODULES BIN_MAPS [OPTION]...\n");
        return 1;
    }
    std::vector<HeldPackage> packages;
    std::ifstream maps(argv[2], std::ios::binary);
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string package, command, path;
        if (!std::getline(fields, package, '\t') || !std::getline(fields, command, '\t') ||
            !std::getline(fields, path)) {
            std::fprintf(stderr, "link_caller: %s: not a bin map line: %s\n", argv[2],
                         line.c_str());
            return 1;
        }
        if (packages.empty() || packages.back().name != package) {
            packages.emplace_back();
            packages.back().name = package;
        }
        packages.back().names.push_back(command);
        packages.back().paths.push_back(path);
    }
    // Every text is in place now; the faces point into them.
    std::vector<pel_shim_package> faces;
    for (HeldPackage& package : packages) {
        for (size_t at = 0; at < package.names.size(); ++at) {
            package.bins.push_back({package.names[at].c_str(), package.paths[at].c_str()});
        }
        faces.push_back({sizeof(pel_shim_package), package.name.c_str(), package.bins.data(),
                         package.bins.size(), nullptr});
    }
    std::vector<const pel_shim_package*> pointers;
    for (const pel_shim_package& face : faces) pointers.push_back(&face);

    pel_shim_link_options options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.machine = PEL_SHIM_MACHINE_X64;
    std::string image;
    for (int at = 3; at < argc; ++at) {
        std::string option = argv[at];
        if (option == "copy") {
            options.flags |= PEL_SHIM_LINK_COPY;
        } else if (option == "prune") {
            options.flags |= PEL_SHIM_LINK_PRUNE;
        } else if (option == "replace-foreign") {
            options.flags |= PEL_SHIM_LINK_REPLACE_FOREIGN;
        } else if (option.rfind("global=", 0) == 0) {
            options.global_prefix = argv[at] + std::strlen("global=");
        } else if (option.rfind("image=", 0) == 0) {
            std::ifstream file(option.substr(std::strlen("image=")), std::ios::binary);
            image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            options.image = reinterpret_cast<const unsigned char*>(image.data());
            options.image_size = image.size();
        } else {
            std::fprintf(stderr, "link_caller: unknown option %s\n", argv[at]);
            return 1;
        }
    }
    char* message = nullptr;
    pel_shim_status status = pel_shim_link_packages(argv[1], pointers.data(), pointers.size(),
                                                    &options, print_record, nullptr, &message);
    std::printf("status %s\n", pel_shim_status_name(status));
    if (message != nullptr) std::printf("message %s\n", message);
    pel_shim_free(message);
    std::fflush(stdout);
    return status == PEL_SHIM_OK ? 0 : status == PEL_SHIM_WRITE_FAILED ? 2 : 1;
}
