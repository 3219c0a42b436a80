#pragma once

// The one rule of every JSON document pelx prints (show, explain and link):
// its fields in the order each command gives them, in ASCII.

#include <nlohmann/json.hpp>
#include <ostream>

using Json = nlohmann::ordered_json;

// Prints `document` on one line: every unit outside printable ASCII is
// escaped, and bytes that are not UTF-8 become U+FFFD.
void print_json(std::ostream& out, const Json& document);

// The rule, for the commands' help.
extern const char* const json_help;
