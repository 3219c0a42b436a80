#include "json_output.h"

// The one rule of every document: every unit outside printable ASCII is
// escaped, so the document is ASCII; bytes that are not UTF-8 (a Linux file
// name may hold any) become U+FFFD.
void print_json(std::ostream& out, const Json& document) {
    out << document.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n";
}

const char* const json_help =
    "With --json the output is one JSON object, its fields always in the same\n"
    "order, in ASCII: every character outside printable ASCII is escaped, and\n"
    "bytes of a file name that are not UTF-8 appear as U+FFFD.";
