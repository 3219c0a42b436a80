// write_failure_report for any kind and any interpreter name, through a
// writer that records every call and can be told to refuse one of them.
// Input: the kind (a byte, taken modulo twelve), the number of the call that
// fails (16 bits; 0: none), then the name as a text of fuzz_input.h, kept in a
// heap block of its own size.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "reference.h"
#include "src/report/failure_report.h"

namespace {

struct RecordingWriter {
    size_t refused_call;  // 1-based; 0 refuses none
    std::vector<std::string> pieces;
    std::vector<uint32_t> code_points;  // of the write_code_point calls, in order

    bool write_bytes(const void* bytes, uint64_t count) {
        FUZZ_REQUIRE(count == 0 || bytes != nullptr);
        pieces.emplace_back(static_cast<const char*>(bytes), count);
        return pieces.size() != refused_call;
    }

    bool write_code_point(uint32_t code_point) {
        // The report passes only 7-bit values, so each is one byte.
        FUZZ_REQUIRE(code_point < 0x80);
        code_points.push_back(code_point);
        pieces.emplace_back(1, static_cast<char>(code_point));
        return pieces.size() != refused_call;
    }

    std::string text() const {
        std::string all;
        for (const std::string& piece : pieces) all += piece;
        return all;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    auto code = static_cast<FailureCode>(input.byte() % failure_code_count);
    size_t refused_call = input.u16();
    std::u16string name = input.text(2048);
    std::unique_ptr<char16_t[]> name_units(new char16_t[name.size()]);
    std::copy(name.begin(), name.end(), name_units.get());
    Failure failure{code, WideSlice{name_units.get(), name.size()}};

    RecordingWriter whole{0, {}, {}};
    FUZZ_REQUIRE(write_failure_report(whole, failure));
    std::string report = whole.text();
    FUZZ_REQUIRE(report == reference::report(code, name));
    FUZZ_REQUIRE(reference::plain_report_text(report));
    FUZZ_REQUIRE(report.compare(0, 7, "error: ") == 0);
    FUZZ_REQUIRE(whole.pieces.size() == reference::report_writes(code, name));
    for (uint32_t code_point : whole.code_points) FUZZ_REQUIRE(code_point != 0x1B);

    // A refused write ends the report there and the result tells so.
    RecordingWriter cut{refused_call, {}, {}};
    bool complete = write_failure_report(cut, failure);
    if (refused_call == 0 || refused_call > whole.pieces.size()) {
        FUZZ_REQUIRE(complete);
        FUZZ_REQUIRE(cut.pieces == whole.pieces);
    } else {
        FUZZ_REQUIRE(!complete);
        FUZZ_REQUIRE(cut.pieces.size() == refused_call);
        FUZZ_REQUIRE(std::equal(cut.pieces.begin(), cut.pieces.end(), whole.pieces.begin()));
    }
    return 0;
}
