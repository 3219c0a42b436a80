/*
 * Passes the arguments after the program name, and the standard streams, to run_pelx.
 */
#include <iostream>

#include "pelx_cli.h"

int main(int argc, char** argv) {
    return run_pelx(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
