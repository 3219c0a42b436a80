// A bin metadata file that is missing, unreadable as a file or corrupt stops
// the real shim with its exact report. Every tree also holds the probe as
// the target the metadata would name, so a shim that ran anyway would show
// on standard output.

#include <utility>

#include "e2e_fixture.h"
#include "src/format/metadata_layout.h"

namespace e2e {
namespace {

std::string valid_file() { return metadata_bytes(probe_target()); }

MetadataSpec probe_through_interpreter() {
    MetadataSpec spec = probe_target();
    spec.has_interpreter = true;
    spec.interpreter = u"node";
    return spec;
}

// Adds `amount` to the low byte of the little-endian length field that
// starts `from_end` bytes before the end.
std::string with_length_raised(std::string bytes, size_t from_end, int amount) {
    bytes[bytes.size() - from_end] = static_cast<char>(bytes[bytes.size() - from_end] + amount);
    return bytes;
}

std::string with_last_byte_flipped(std::string bytes) {
    bytes.back() = static_cast<char>(~bytes.back());
    return bytes;
}

std::string with_last_unit_swapped(std::string bytes) {
    std::swap(bytes[bytes.size() - 2], bytes[bytes.size() - 1]);
    return bytes;
}

// The closing quote of the target path, which the writer puts directly after
// the path's units, replaced by an "x".
std::string without_closing_quote(const MetadataSpec& spec) {
    std::string bytes = metadata_bytes(spec);
    size_t quote = spec.target.size() * 2;
    bytes[quote] = 'x';
    return bytes;
}

class BinMetadataFailure : public WineTest {};

TEST_F(BinMetadataFailure, EachGivesItsReportAndNothingElse) {
    enum class Shape { missing, directory, file };
    struct Row {
        const char* name;
        Shape shape;
        std::string bytes;
        FailureCode expected;
    } rows[] = {
        {"no file beside the shim", Shape::missing, "", FailureCode::metadata_not_found},
        {"a directory in place of the file", Shape::directory, "",
         FailureCode::metadata_open_failed},
        {"an empty file", Shape::file, "", FailureCode::metadata_invalid},
        {"an odd number of bytes", Shape::file, valid_file() + "x", FailureCode::metadata_invalid},
        {"the magic of the flags flipped", Shape::file, with_last_byte_flipped(valid_file()),
         FailureCode::metadata_invalid},
        {"the flags unit stored byte-swapped", Shape::file, with_last_unit_swapped(valid_file()),
         FailureCode::metadata_invalid},
        {"only the flags unit left", Shape::file, valid_file().substr(valid_file().size() - 2),
         FailureCode::metadata_out_of_bounds},
        {"an interpreter length two bytes too long", Shape::file,
         with_length_raised(metadata_bytes(probe_through_interpreter()),
                            interpreter_length_from_end, 2),
         FailureCode::metadata_out_of_bounds},
        {"an odd target length", Shape::file,
         with_length_raised(metadata_bytes(probe_through_interpreter()), target_length_from_end, 1),
         FailureCode::metadata_out_of_bounds},
        {"the first unit cut off", Shape::file,
         metadata_bytes(probe_through_interpreter()).substr(2),
         FailureCode::metadata_out_of_bounds},
        {"an interpreter's target without its closing quote", Shape::file,
         without_closing_quote(probe_through_interpreter()), FailureCode::metadata_invalid},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShimTree tree = make_tree("tree" + std::to_string(++index));
        if (row.shape == Shape::directory) fs::create_directories(tree.metadata());
        if (row.shape == Shape::file) write_file(tree.metadata(), row.bytes);
        expect_failure(run(tree.shim_dos() + u" --flag value"), report_of(row.expected));
    }
}

}  // namespace
}  // namespace e2e
