#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The whole pelx command. `words` are the arguments after the program name;
// results go to `out`, problems to `err`. Gives the exit status: 0 done, 1 the
// shim would refuse the file, 2 bad usage or a file that cannot be read or
// written.
int run_pelx(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
