#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// The whole pelx command. `words` are the arguments after the program name;
// results go to `out`, problems to `err`. Gives the exit status, one of
// exit_status.h.
int run_pelx(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
