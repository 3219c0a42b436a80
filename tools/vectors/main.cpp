// bin-metadata-vectors OUTPUT: writes the conformance vectors of the bin
// metadata format to OUTPUT, which the build puts beside pelx.

#include <fstream>
#include <iostream>

#include "vectors.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: bin-metadata-vectors OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << bin_metadata_vectors_json(PELX_VERSION);
    out.close();
    if (!out) {
        std::cerr << "bin-metadata-vectors: cannot write " << argv[1] << "\n";
        return 2;
    }
    return 0;
}
