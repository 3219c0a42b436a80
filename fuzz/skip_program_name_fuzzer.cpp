// skip_program_name over any command line a caller can write. The input is
// one text (fuzz_input.h), so spaces, quotes and tabs are one byte each. The
// scan has no limit of its own, so lines stop at 8,192 units, which keeps
// the runs fast; the longest lines are tried whole by the shim_main target.

#include <memory>

#include "fuzz_input.h"
#include "reference.h"
#include "src/launch/command_line.h"

namespace {

constexpr size_t longest_line_units = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    std::u16string text = input.text(longest_line_units);
    size_t count = text.size();
    // A block of exactly the line's size: a look past its end is an overflow.
    std::unique_ptr<char16_t[]> line(new char16_t[count]);
    std::copy(text.begin(), text.end(), line.get());

    WideSlice tail = skip_program_name(WideSlice{line.get(), count});

    // The tail is a suffix of the command line...
    FUZZ_REQUIRE(tail.units >= line.get() && tail.units <= line.get() + count);
    FUZZ_REQUIRE(tail.units + tail.count == line.get() + count);
    // ...empty, or one space followed by a unit that is not a space...
    if (tail.count > 0) {
        FUZZ_REQUIRE(tail.count >= 2);
        FUZZ_REQUIRE(tail.units[0] == u' ');
        FUZZ_REQUIRE(tail.units[1] != u' ');
    }
    // ...and exactly the one the quoting rules give.
    FUZZ_REQUIRE(static_cast<size_t>(tail.units - line.get()) == reference::tail_start(text));
    FUZZ_REQUIRE(std::u16string(line.get(), count) == text);  // only read
    return 0;
}
